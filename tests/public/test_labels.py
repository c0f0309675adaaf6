import numpy as np
import pytest

import _sonivex
import sonivex as sx

VALUES = [0, 1, 2, -1, 1]
NAMES = ["healthy", "a", "b"]


@pytest.fixture
def labels():
    return sx.Labels(VALUES, NAMES)


@pytest.mark.parametrize(
    "values, names, error",
    [
        ([], [], ValueError),  # at least one value
        ([0, 1], ["good", "a"], ValueError),  # names[0] must be healthy (native renames it)
        ([0, 300], [], ValueError),  # int8 range
        ([0.5, 1.0], [], TypeError),
        ([[0, 1]], [], ValueError),  # 1-D
    ],
)
def test_constructor_refuses(values, names, error):
    with pytest.raises(error):
        sx.Labels(values, names)


def test_queries_equal_the_native_ones(labels):
    native = _sonivex.SAMLabels(VALUES, NAMES)
    assert labels.values.dtype == np.int8 and list(labels.values) == VALUES
    assert labels.names == NAMES and len(labels) == 5 and labels[-1] == 1
    assert labels.class_counts() == native.class_distribution()
    assert (labels.num_classes, labels.classes, labels.is_labeled) == (3, [0, 1, 2], True)
    assert labels.name_of(2) == "b" and labels.value_of("B") == 2 and labels.has_name("A")
    np.testing.assert_array_equal(labels.mask("a"), native._mask(1).astype(bool))
    np.testing.assert_array_equal(labels.labeled_mask(), np.array(VALUES) != -1)
    np.testing.assert_array_equal(labels.to_binary("a"), native.to_binary(1))
    np.testing.assert_array_equal(labels.to_one_hot(), native.to_one_hot())
    assert labels.take([-1, 0]).values.tolist() == [1, 0]
    with pytest.raises(IndexError):
        labels.take([5])


def test_copy_forms_leave_the_original_and_inplace_changes_it(labels):
    merged = labels.relabel({"b": "a"})
    assert merged.values.tolist() == [0, 1, 1, -1, 1] and labels.values.tolist() == VALUES
    assert labels.relabel({2: 1}, inplace=True) is None
    assert labels.values.tolist() == [0, 1, 1, -1, 1] and labels.names == ["healthy", "a"]
    with pytest.raises(KeyError):
        labels.relabel({"zzz": 1})
    sparse = sx.Labels([0, 3, -1], ["healthy", "a", "b", "c"])
    assert sparse.compact().values.tolist() == [0, 1, -1]
    assert sparse.values.tolist() == [0, 3, -1]


def test_merge_matches_classes_by_name():
    a = sx.Labels([0, 1], ["healthy", "crack"])
    b = sx.Labels([1, 2, -1], ["healthy", "void", "CRACK"])
    merged = a.merge(b)
    assert merged.values.tolist() == [0, 1, 2, 1, -1] and merged.names == [
        "healthy",
        "crack",
        "void",
    ]


def test_dict_form_equality_and_repr(labels):
    assert sx.Labels.from_dict(labels.to_dict()) == labels
    assert labels != sx.Labels([0, 1, 2, -1, 2], NAMES)
    # counts in the order of the class values: -1 unlabeled, 0 healthy, 1 a, 2 b
    assert repr(labels) == "<sonivex.Labels: 5 values; unlabeled 1, healthy 1, a 2, b 1>"
