import re

import numpy as np
import pytest

import _sonivex as sx


@pytest.fixture
def five():
    return sx.SAMLabels([0, 1, 2, -1, 1], ["healthy", "a", "b"])


@pytest.mark.parametrize(
    "positive, expected",
    [
        (1, [0, 1, 0, -1, 1]),
        ("A", [0, 1, 0, -1, 1]),
        ("zzz", [0, 0, 0, -1, 0]),
        ("unlabeled", [0, 0, 0, 1, 0]),
        (0, [1, 0, 0, -1, 0]),
        (-1, [0, 0, 0, 1, 0]),
    ],
)
def test_to_binary(five, positive, expected):
    out = five.to_binary(positive_label=positive)
    assert out.dtype == np.int8 and out.tolist() == expected


def test_to_binary_rejects_other_types(five):
    for bad in (1.0, 300, None):
        with pytest.raises(TypeError):
            five.to_binary(bad)


def test_distribution_and_one_hot(five):
    dist = five.class_distribution()
    assert list(dist.items()) == [("a", 2), ("b", 1), ("healthy", 1), ("unlabeled", 1)]
    one_hot = five.to_one_hot()
    assert one_hot.dtype == np.float32
    np.testing.assert_array_equal(one_hot, [[1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 0, 0], [0, 1, 0]])


def test_one_hot_edges():
    assert sx.SAMLabels([-1, -1]).to_one_hot().shape == (2, 1)
    sparse = sx.SAMLabels([0, 2, 2], ["healthy", "a", "b"]).to_one_hot()
    np.testing.assert_array_equal(sparse, [[1, 0], [0, 0], [0, 0]])  # value >= k stays empty


def test_distribution_keeps_larger_value_on_shared_name():
    labels = sx.SAMLabels([1, 1, 2], ["healthy", "x", "x"])
    assert labels.class_distribution() == {"x": 1}


@pytest.mark.parametrize(
    "values, names, new_values, new_names",
    [
        (
            [0, 3, 3, -1, 7],
            ["healthy", "a", "b", "c"],
            [0, 1, 1, -1, 2],
            ["healthy", "c", "label7"],
        ),
        ([-1, -1], ["healthy", "x"], [-1, -1], ["healthy"]),
        ([-5, 0], ["healthy"], [1, 0], ["healthy", "label-5"]),
    ],
)
def test_clean_labels(values, names, new_values, new_names):
    labels = sx.SAMLabels(values, names)
    labels.clean_labels()
    assert labels.labels.tolist() == new_values and labels.label_names == new_names


@pytest.mark.parametrize(
    "mapping, new_values, new_names",
    [
        ({2: 1}, [0, 1, 1], ["healthy", "a"]),
        ({"b": "crack"}, [0, 1, 2], ["healthy", "a", "crack"]),
        ({"b": "A"}, [0, 1, 1], ["healthy", "A"]),
        ({1: 5}, [0, 2, 1], ["healthy", "b", "label5"]),
        ({1: 2, 2: 1}, [0, 2, 1], ["healthy", "a", "b"]),
        ({}, [0, 1, 2], ["healthy", "a", "b"]),
        ({True: 2}, [0, 1, 1], ["healthy", "b"]),
    ],
)
def test_relabel(mapping, new_values, new_names):
    labels = sx.SAMLabels([0, 1, 2], ["healthy", "a", "b"])
    labels.relabel(mapping)
    assert labels.labels.tolist() == new_values and labels.label_names == new_names


@pytest.mark.parametrize(
    "mapping, error",
    [
        ({"x": 1}, KeyError),
        ({1.5: 1}, RuntimeError),
        ({1: None}, RuntimeError),
        ({2**70: 1}, RuntimeError),
        ([(1, 2)], TypeError),
        # class values are int8: never wrapped (256 would become 0, healthy)
        ({1: 256}, OverflowError),
        ({1: -129}, OverflowError),
        ({300: 1}, OverflowError),
        ({"a": 128}, OverflowError),
    ],
)
def test_relabel_errors_change_nothing(mapping, error):
    labels = sx.SAMLabels([0, 1, 2], ["healthy", "a", "b"])
    with pytest.raises(error) as info:
        labels.relabel(mapping)
    if error is KeyError:
        assert info.value.args[0] == "Label name not found: x"
    if error is OverflowError:
        assert re.fullmatch(
            r"relabel: label value -?\d+ does not fit int8 \(-128\.\.127\)", str(info.value)
        )
    assert labels.labels.tolist() == [0, 1, 2] and labels.label_names == ["healthy", "a", "b"]


def test_merge_labels_by_name():
    a = sx.SAMLabels([0, 1], ["healthy", "crack"])
    b = sx.SAMLabels([1, 2, -1], ["healthy", "void", "CRACK"])
    merged = sx.merge_labels([a, b])
    assert merged.label_names == ["healthy", "crack", "void"]
    assert merged.labels.tolist() == [0, 1, 2, 1, -1]
    same = a.merge(b)
    assert same.labels.tolist() == merged.labels.tolist() and same.label_names == merged.label_names
    assert a.labels.tolist() == [0, 1] and b.label_names == ["healthy", "void", "CRACK"]
    with pytest.raises(
        ValueError, match=r"^At least two SAMLabels instances are required to merge\.$"
    ):
        sx.merge_labels([a])
    with pytest.raises(TypeError):
        sx.merge_labels([a, None])


def named_classes(count, per_set=1):
    """`count` label sets, each one A-scan of its own class name."""
    return [sx.SAMLabels([1] * per_set, ["healthy", f"c{k}"]) for k in range(count)]


def scan_of_class(k):
    from scan_helpers import labelled_scan

    return labelled_scan(1, 2, 8, labels=[1, 0], names=("healthy", f"c{k}"))


# Label sets and datasets with more classes than int8 labels hold (127 besides
# healthy) are refused; 127 classes still fit.
@pytest.mark.parametrize(
    "build, error",
    [
        (lambda: sx.merge_labels(named_classes(127)), None),
        (lambda: sx.merge_labels(named_classes(128)), OverflowError),
        (lambda: sx.merge_labels(named_classes(130, per_set=3)), OverflowError),
        (
            lambda: sx.SAMLabels([1], ["healthy", "other"]).merge(
                sx.merge_labels(named_classes(127))
            ),
            OverflowError,
        ),
        (lambda: sx.SAMDataset([scan_of_class(k) for k in range(127)]).labels, None),
        (lambda: sx.SAMDataset([scan_of_class(k) for k in range(128)]), OverflowError),
        # invalid values below -1 compact to classes too
        (lambda: sx.SAMLabels(list(range(-128, 128))).clean_labels(), OverflowError),
    ],
)
def test_classes_beyond_int8_are_refused(build, error):
    if error is None:
        merged = build()
        assert merged.labels.max() == 127 and len(merged.label_names) == 128
        assert merged.label_names[127] == "c126"
        return
    with pytest.raises(
        OverflowError, match="more than 127 classes besides healthy do not fit int8 labels"
    ):
        build()


def test_generated_names_beyond_int8_are_unknown():
    labels = sx.SAMLabels([0, 44], ["healthy"])  # 300 would wrap to 44
    assert labels.name_to_value("label44") == 44
    assert labels.name_to_value("label300") == -1 and labels.name_to_value("label128") == -1
    with pytest.raises(KeyError):
        labels.relabel({"label300": 1})


def test_merge_joins_healthy_in_any_case():
    a = sx.SAMLabels([1], ["healthy", "HEALTHY"])
    b = sx.SAMLabels([0, 3], ["healthy"])
    merged = sx.merge_labels([a, b])
    assert merged.labels.tolist() == [0, 0, 1] and merged.label_names == ["healthy", "label3"]


def test_take_and_copy():
    labels = sx.SAMLabels([5, 6, 7], ["healthy"])
    taken = labels.take([2, 0, 2])
    assert taken.labels.tolist() == [7, 5, 7] and taken.label_names == ["healthy"]
    with pytest.raises(ValueError, match=r"^Cannot take an empty index set\.$"):
        labels.take([])
    with pytest.raises(TypeError):
        labels.take([-1])
    with pytest.raises(IndexError):
        labels.take([3])
    copy = labels.copy()
    copy.labels[0] = 0
    assert labels[0] == 5


def test_dict_round_trip(capfd):
    labels = sx.SAMLabels([0, 1, -1], ["healthy", "x"])
    d = labels.to_dict()
    assert list(d) == ["labels", "label_names"] and d == {
        "labels": [0, 1, -1],
        "label_names": ["healthy", "x"],
    }
    back = sx.SAMLabels.from_dict(d)
    assert back.labels.tolist() == [0, 1, -1] and back.label_names == ["healthy", "x"]

    renamed = sx.SAMLabels.from_dict({"labels": [0, 1], "label_names": ["good", "x"]})
    assert renamed.label_names == ["healthy", "x"]
    assert "Warning" in capfd.readouterr().out
    assert sx.SAMLabels.from_dict({"labels": [1], "label_names": ("a",)}).label_names == ["healthy"]


@pytest.mark.parametrize(
    "data, error, message",
    [
        ({"labels": (0, 1)}, ValueError, "Labels array cannot be empty."),
        ({}, ValueError, "Labels array cannot be empty."),
        ([1], RuntimeError, None),
        ({"labels": [0, "a"]}, RuntimeError, None),
        ({"labels": [0, 500]}, RuntimeError, None),
        ({"labels": [0], "label_names": [1]}, RuntimeError, None),
    ],
)
def test_from_dict_errors(data, error, message):
    with pytest.raises(error) as info:
        sx.SAMLabels.from_dict(data)
    if message:
        assert str(info.value) == message
