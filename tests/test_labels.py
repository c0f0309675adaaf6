import gc
import io
import sys

import numpy as np
import pytest

import _sonivex as sx

WARNING = (
    "Warning: label_names provided but label 0 name is not 'healthy'. "
    "Changing first label name to 'healthy'.\n"
)


@pytest.fixture
def sample():
    return sx.SAMLabels([0, 2, -1, 2], ["healthy", "a", "b"])


def test_construction_rule_and_stdout_warning(capfd, monkeypatch):
    kept = sx.SAMLabels([0, 1, -1], ["Healthy", "crack"])
    assert kept.label_names == ["Healthy", "crack"]
    assert capfd.readouterr().out == ""
    with pytest.raises(
        ValueError, match=r"^First label name must be 'healthy' if label names are provided\.$"
    ):
        kept.verify_integrity()

    python_stdout = io.StringIO()
    monkeypatch.setattr(sys, "stdout", python_stdout)
    replaced = sx.SAMLabels([0, 1], ["good", "crack"])
    assert replaced.label_names == ["healthy", "crack"]
    assert python_stdout.getvalue() == ""  # not written through sys.stdout ...
    assert capfd.readouterr().out == WARNING  # ... but to the process's standard output


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([],), ValueError, "Labels array cannot be empty."),
        (([300],), TypeError, None),
        (([1.5],), TypeError, None),
        (("abc",), TypeError, None),
    ],
)
def test_constructor_errors(args, error, message):
    with pytest.raises(error) as info:
        sx.SAMLabels(*args)
    if message:
        assert str(info.value) == message


def test_constructor_accepts_numpy_arrays():
    labels = sx.SAMLabels(np.array([0, 1, -1], dtype=np.int64), label_names=("healthy", "x"))
    assert labels.labels.tolist() == [0, 1, -1]


def test_queries(sample):
    assert len(sample) == 4
    assert sample[-1] == 2 and sample[0] == 0
    for bad in (4, -5):
        with pytest.raises(IndexError, match="^label index out of range$"):
            sample[bad]
    assert sample.label_name(2) == "unlabeled"
    assert sample.label_name_val(5) == "label5"
    assert sample.label_name_val(-3) == "N/A"
    assert sample.label_name_val(0) == "healthy"
    assert sample.num_classes == 2
    assert sample.unique_labels == [0, 2]
    assert sample.max_label() == 2
    assert sample.is_labeled()
    assert sample.has_name("UNLABELED") and sample.has_name("A") and not sample.has_name("label2")
    with pytest.raises(IndexError):
        sample.label_name(-1)


@pytest.mark.parametrize(
    "name, value",
    [
        ("B", 2),
        ("LABEL2", 2),
        ("label1", -1),
        ("label 2", 2),
        ("label258", -1),
        ("", -1),
        ("healthy", 0),
        ("Unlabeled", -1),
        ("label-2", -1),
        ("labelx", -1),
        ("label", -1),
        ("label99999999999", -1),
        ("nope", -1),
    ],
)
def test_name_to_value(sample, name, value):
    assert sample.name_to_value(name) == value


def test_masks(sample):
    assert sample._healthy_mask().tolist() == [1, 0, 0, 0]
    assert sample._labeled_mask().tolist() == [1, 1, 0, 1]
    assert sample._unlabeled_mask().tolist() == [0, 0, 1, 0]
    assert sample._mask(2).tolist() == [0, 1, 0, 1]
    assert sample._mask("b").tolist() == [0, 1, 0, 1]
    assert sample._mask("unknown").tolist() == sample._unlabeled_mask().tolist()
    assert sample._mask(2).dtype == np.uint8


@pytest.mark.parametrize(
    "values, names, message",
    [
        ([1, 3], ["healthy", "a", "b"], "Label names list does not cover all label indices."),
        ([0, -2], ["healthy"], "Labels array contains invalid values (less than -1)."),
        ([0, 1], ["healthy", "a", "a"], "Duplicate label name found: a"),
        (
            [0, 1],
            ["Healthy", "a"],
            "First label name must be 'healthy' if label names are provided.",
        ),
    ],
)
def test_verify_integrity_errors(values, names, message):
    with pytest.raises(ValueError) as info:
        sx.SAMLabels(values, names).verify_integrity()
    assert str(info.value) == message


def test_verify_integrity_passes_for_unlabeled_and_nameless():
    sx.SAMLabels([-1, -1], ["healthy"]).verify_integrity()
    sx.SAMLabels([0, 5]).verify_integrity()
    empty = sx.SAMLabels([-1, -1], ["healthy"])
    assert not empty.is_labeled() and empty.num_classes == 0 and empty.unique_labels == []


def test_labels_view_and_fresh_lists():
    labels = sx.SAMLabels([0, 1, 2], ["healthy", "a", "b"])
    view = labels.labels
    view[0] = 3
    assert labels[0] == 3
    names = labels.label_names
    names.append("zzz")
    assert labels.label_names == ["healthy", "a", "b"]
    del labels
    gc.collect()
    view[1] = 7  # the view keeps its owner alive
    assert view.tolist() == [3, 7, 2]
    assert not view.flags.owndata and view.flags.writeable


def test_empty_object_edges():
    empty = sx.SAMLabels()
    assert len(empty) == 0 and not empty.is_labeled()
    with pytest.raises(ValueError):
        empty.max_label()
    with pytest.raises(ValueError, match="^Labels array cannot be empty.$"):
        empty.copy()


def test_class_constants():
    assert (sx.SAMLabels.LABEL_UNLABELED, sx.SAMLabels.LABEL_HEALTHY) == (-1, 0)
    assert (sx.SAMLabels.LABEL_NAME_UNLABELED, sx.SAMLabels.LABEL_NAME_HEALTHY) == (
        "unlabeled",
        "healthy",
    )


def test_create_unlabeled():
    labels = sx.SAMLabels.create_unlabeled(num_signals=3)
    assert labels.labels.tolist() == [-1, -1, -1] and labels.label_names == ["healthy"]
    with pytest.raises(ValueError, match="^Labels array cannot be empty.$"):
        sx.SAMLabels.create_unlabeled(0)
    with pytest.raises(TypeError):
        sx.SAMLabels.create_unlabeled(-1)
