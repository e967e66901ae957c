"""postprocess_batch: rows, in-place box edits, result shape, failures with
their traceback entry and attached locals, frames and current lines, loop
back-edge work, reference counts and argument binding."""

import builtins
import collections
import gc
import sys
from pathlib import Path

import numpy as np
import pytest

from _helpers_postprocess import (
    MISSING, RecordingBox, RecordingItem, RecordingNumpy, RecordingSeq,
    edited, make_item, own_entries, the_entry)

# Bound by _load_module (see _helpers_postprocess for why not at import time).
mod = ZelvakClient = PP = PP_CODE = None

ALL_NAMES = ["self", "raw_ouputs", "results", "b", "output", "num_dets", "boxes",
             "scores", "landmarks", "res", "i", "score", "class_id", "box", "landmark"]


@pytest.fixture(scope="module", autouse=True)
def _load_module(extension_path):
    global mod, ZelvakClient, PP, PP_CODE
    import zelvak.ZelvakClient as mod
    ZelvakClient = mod.ZelvakClient
    PP = ZelvakClient.postprocess_batch
    PP_CODE = PP.__code__


@pytest.fixture
def client():
    return ZelvakClient({"k": 1})


@pytest.fixture
def np_slot():
    """Restores the module's and the builtins' `np` after the test."""
    saved_mod = mod.__dict__.get("np", MISSING)
    saved_bi = builtins.__dict__.get("np", MISSING)
    yield
    for ns, saved in ((mod.__dict__, saved_mod), (builtins.__dict__, saved_bi)):
        if saved is MISSING:
            ns.pop("np", None)
        else:
            ns["np"] = saved


@pytest.fixture
def capture(np_slot):
    """`np` replaced by a recorder whose array() hands back the batch list, so
    the per-item lists and rows themselves can be inspected."""
    rec = RecordingNumpy()
    mod.np = rec
    return rec


def fail(client, raw, exc_type=Exception):
    with pytest.raises(exc_type) as info:
        client.postprocess_batch(raw)
    return info.value


# ---------------------------------------------------------------------------
# Rows and in-place edits


@pytest.mark.parametrize("count", [3, np.int64(3), np.int32(5)], ids=["int", "np.int64", "all-rows"])
def test_numpy_boxes_edited_up_to_count(client, count):
    n_rows = 5
    boxes = np.arange(n_rows * 4, dtype=np.float32).reshape(n_rows, 4)
    before = boxes.copy()
    scores = np.linspace(0.1, 0.9, n_rows).astype(np.float32)
    landmarks = np.arange(n_rows * 10, dtype=np.float32).reshape(n_rows, 10)
    item = {"num_detections": count, "bboxes": boxes, "scores": scores, "landmarks": landmarks}

    result = client.postprocess_batch([item])

    n = int(count)
    assert isinstance(result, np.ndarray) and result.dtype == object
    assert result.shape == (1, n, 4)
    for d in range(n):
        x, y, w, h = before[d]
        assert boxes[d].tolist() == [x, y, x + w, y + h]
    assert np.array_equal(boxes[n:], before[n:])
    for d in range(n):
        box, score, class_id, landmark = result[0, d]
        assert np.shares_memory(box, boxes) and box.shape == (4,)
        assert np.shares_memory(landmark, landmarks) and landmark.shape == (10,)
        assert score == scores[d]
        assert type(class_id) is int and class_id == 0
    # Views, not copies: later changes to the caller's arrays show in the rows.
    boxes[0, 0] = -7.0
    landmarks[n - 1, 9] = -9.0
    assert result[0, 0, 0][0] == -7.0
    assert result[0, n - 1, 3][9] == -9.0


def test_list_rows_hold_the_read_objects(client, capture):
    raw = [make_item(2), make_item(3)]
    boxes = [list(item["bboxes"]) for item in raw]          # the box objects
    values = [[list(b) for b in item["bboxes"]] for item in raw]

    results = client.postprocess_batch(raw)

    assert capture.calls[0][0][0] is results
    assert type(results) is list and len(results) == 2
    rows_seen = []
    class_ids = []
    for b, item in enumerate(raw):
        res = results[b]
        assert type(res) is list and len(res) == item["num_detections"]
        assert res is not item["bboxes"]
        for i, row in enumerate(res):
            assert type(row) is list and len(row) == 4
            assert row[0] is item["bboxes"][i] is boxes[b][i]
            assert row[1] is item["scores"][i]
            assert row[3] is item["landmarks"][i]
            assert row[0] == edited(values[b][i])
            rows_seen.append(row)
            class_ids.append(row[2])
    assert all(type(c) is int and c == 0 for c in class_ids)
    assert all(c is class_ids[0] for c in class_ids)
    assert len({id(r) for r in rows_seen}) == len(rows_seen)
    # The caller's containers keep their own inner lists, edited in place.
    for b, item in enumerate(raw):
        assert all(x is y for x, y in zip(item["bboxes"], boxes[b]))
        assert item["landmarks"] == [[k] * 10 for k in range(item["num_detections"])]


@pytest.mark.parametrize("counts, shape", [
    ([2, 2], (2, 2, 4)),
    ([3], (1, 3, 4)),
    ([2, 1], (2,)),
    ([1, 0], (2,)),
    ([], (0,)),
])
def test_result_shape_follows_numpy(client, counts, shape):
    raw = [make_item(n) for n in counts]
    result = client.postprocess_batch(raw)
    assert isinstance(result, np.ndarray) and result.dtype == object
    assert result.shape == shape
    for b, item in enumerate(raw):
        rows = result[b]
        if len(shape) == 1:
            assert type(rows) is list and len(rows) == counts[b]
        for i in range(counts[b]):
            assert rows[i][0] is item["bboxes"][i]
            assert rows[i][3] is item["landmarks"][i]
    if counts == [1, 0]:
        assert result[1] == []


@pytest.mark.parametrize("box, after", [
    (["a", "b", "c", "d"], ["a", "b", "ac", "bd"]),
    ([1.5, 2, 3, 4.25], [1.5, 2, 4.5, 6.25]),
    ([[1], [2], [3], [4]], [[1], [2], [1, 3], [2, 4]]),
    ({0: 1, 1: 2, 2: 3, 3: 4}, {0: 1, 1: 2, 2: 4, 3: 6}),
    (bytearray(b"\x01\x02\x03\x04"), bytearray(b"\x01\x02\x04\x06")),
    ([1, 2, 3, 4, 5], [1, 2, 4, 6, 5]),
])
def test_box_kinds_edited_in_place(client, capture, box, after):
    item = make_item(1, boxes=[box])
    results = client.postprocess_batch([item])
    assert results[0][0][0] is box
    assert box == after


def test_detection_step_order(client, capture):
    log = []
    boxes = [RecordingBox([1, 2, 3, 4], log), RecordingBox([5, 6, 7, 8], log)]
    item = {"num_detections": 2,
            "bboxes": RecordingSeq("bboxes", boxes, log),
            "scores": RecordingSeq("scores", [0.1, 0.2], log),
            "landmarks": RecordingSeq("landmarks", ["l0", "l1"], log)}
    client.postprocess_batch([item])
    expected = []
    for i, (x, y, w, h) in enumerate([(1, 2, 3, 4), (5, 6, 7, 8)]):
        expected += [("scores", i, int), ("bboxes", i, int),
                     ("get", 0), ("get", 2), ("set", 2, x + w),
                     ("get", 1), ("get", 3), ("set", 3, y + h),
                     ("landmarks", i, int)]
    assert log == expected


def test_rerun_edits_twice(client, capture):
    item = make_item(2)
    np_boxes = np.array([[1, 2, 3, 4], [5, 6, 7, 8]], dtype=np.float32)
    np_item = dict(make_item(2), bboxes=np_boxes)
    for _ in range(2):
        client.postprocess_batch([item, np_item])
    assert item["bboxes"] == [[1, 2, 2 * 1 + 3, 2 * 2 + 4], [11, 12, 2 * 11 + 13, 2 * 12 + 14]]
    assert np_boxes.tolist() == [[1, 2, 5, 8], [5, 6, 17, 20]]


@pytest.mark.parametrize("kind", ["lists", "numpy"])
def test_same_item_listed_twice(client, kind):
    if kind == "lists":
        boxes = [[1, 2, 3, 4], [5, 6, 7, 8]]
    else:
        boxes = np.array([[1, 2, 3, 4], [5, 6, 7, 8]], dtype=np.float64)
    item = make_item(2, boxes=boxes)
    result = client.postprocess_batch([item, item])
    second = [[1, 2, 5, 8], [5, 6, 17, 20]]
    assert [list(b) for b in boxes] == second
    assert result.shape == (2, 2, 4)
    for b in range(2):
        for i in range(2):
            assert list(result[b, i, 0]) == second[i]
    if kind == "lists":
        assert result[0, 0, 0] is result[1, 0, 0] is boxes[0]


def test_two_detections_share_one_box(client, capture):
    box = [1, 2, 3, 4]
    results = client.postprocess_batch([make_item(2, boxes=[box, box])])
    assert box == [1, 2, 5, 8]
    row0, row1 = results[0]
    assert row0[0] is box and row1[0] is box
    assert row0 is not row1


@pytest.mark.parametrize("count, n", [
    (np.int64(2), 2), (np.uint8(1), 1), (True, 1), (0, 0), (-3, 0), (np.int16(-1), 0),
])
def test_counts_accepted(client, capture, count, n):
    log = []
    box_values = [[1, 2, 3, 4], [5, 6, 7, 8]]
    item = {"num_detections": count,
            "bboxes": RecordingSeq("bboxes", box_values, log),
            "scores": RecordingSeq("scores", [0.1, 0.2], log),
            "landmarks": RecordingSeq("landmarks", ["l0", "l1"], log)}
    results = client.postprocess_batch([item])
    assert len(results) == 1 and len(results[0]) == n
    assert [entry[:2] for entry in log if entry[0] == "scores"] == [("scores", i) for i in range(n)]
    assert len(log) == 3 * n
    assert box_values == [[1, 2, 4, 6], [5, 6, 12, 14]][:n] + [[1, 2, 3, 4], [5, 6, 7, 8]][n:]


def test_huge_count_runs_until_data_ends(client, capture):
    item = make_item(2, count=2 ** 70)
    exc = fail(client, [item], IndexError)
    loc = the_entry(exc, 20).tb_frame.f_locals
    assert loc["i"] == 2 and len(loc["res"]) == 2
    assert item["bboxes"] == [edited([1, 2, 3, 4]), edited([11, 12, 13, 14])]


def test_count_through_index_method(client, capture):
    class Count:
        def __index__(self):
            return 2
    results = client.postprocess_batch([make_item(3, count=Count())])
    assert len(results[0]) == 2


@pytest.mark.parametrize("count, message", [
    (2.0, "'float' object cannot be interpreted as an integer"),
    ("2", "'str' object cannot be interpreted as an integer"),
    (None, "'NoneType' object cannot be interpreted as an integer"),
])
def test_count_rejected_before_any_subscript(client, capture, count, message):
    log = []
    item = {"num_detections": count,
            "bboxes": RecordingSeq("bboxes", [[1, 2, 3, 4]], log),
            "scores": RecordingSeq("scores", [0.1], log),
            "landmarks": RecordingSeq("landmarks", ["l0"], log)}
    exc = fail(client, [item], TypeError)
    assert str(exc) == message
    tb = the_entry(exc, 19)
    assert log == []
    assert list(tb.tb_frame.f_locals) == ALL_NAMES[:10]
    assert capture.calls == []


# ---------------------------------------------------------------------------
# Failures inside the detection loop


class CutsItsBox:
    """A box value whose addition cuts its own box down to the first `keep`
    values, so that the store after it finds no slot to write to."""

    def __init__(self, keep):
        self.keep, self.box = keep, None

    def __add__(self, other):
        del self.box[self.keep:]
        return 0


def box_cut_by_its_addition(keep):
    box = [None, 2, 3, 4]
    box[0] = CutsItsBox(keep)
    box[0].box = box
    return box


EMPTIED_BOX = box_cut_by_its_addition(0)
SHORTENED_BOX = box_cut_by_its_addition(2)


@pytest.mark.parametrize("boxes, exc_type, message, line, after", [
    ([[1, 2, 3, 4], (5, 6, 7, 8)], TypeError,
     "'tuple' object does not support item assignment", 23, [[1, 2, 4, 6], (5, 6, 7, 8)]),
    ([[1, 2, 3]], IndexError, "list index out of range", 24, [[1, 2, 4]]),
    ([[1, 2]], IndexError, "list index out of range", 23, [[1, 2]]),
    ([[None, 1.0, 2.0, 3.0]], TypeError,
     "unsupported operand type(s) for +: 'NoneType' and 'float'", 23, [[None, 1.0, 2.0, 3.0]]),
    ([[1, "y", 3, 4]], TypeError,
     'can only concatenate str (not "int") to str', 24, [[1, "y", 4, 4]]),
    ([[1, 2, 3, 4], 7.5], TypeError, "'float' object is not subscriptable", 23,
     [[1, 2, 4, 6], 7.5]),
    # The list's size is taken again after the addition, which may shrink it.
    ([EMPTIED_BOX], IndexError, "list assignment index out of range", 23, [[]]),
    ([SHORTENED_BOX], IndexError, "list assignment index out of range", 23,
     [[SHORTENED_BOX[0], 2]]),
])
def test_box_failures(client, capture, boxes, exc_type, message, line, after):
    item = make_item(len(boxes), boxes=boxes)
    exc = fail(client, [item], exc_type)
    assert type(exc) is exc_type and str(exc) == message
    tb = the_entry(exc, line)
    assert boxes == after
    loc = tb.tb_frame.f_locals
    failing = len(boxes) - 1
    assert loc["i"] == failing
    assert loc["box"] is boxes[failing]
    assert loc["score"] is item["scores"][failing]
    # The failing detection has no row; earlier ones do.
    assert [row[0] for row in loc["res"]] == boxes[:failing]
    assert loc["results"] == []
    if failing == 0:
        assert "landmark" not in loc
    assert capture.calls == []


def test_read_only_array_box(client, capture):
    boxes = np.array([[1, 2, 3, 4]], dtype=np.float32)
    boxes.flags.writeable = False
    exc = fail(client, [make_item(1, boxes=boxes)], ValueError)
    assert str(exc) == "assignment destination is read-only"
    the_entry(exc, 23)
    assert boxes.tolist() == [[1, 2, 3, 4]]


@pytest.mark.parametrize("field, value, exc_type, message, line, boxes_edited, rows", [
    ("scores", [0.1, 0.2], IndexError, "list index out of range", 20, 2, 2),
    ("bboxes", [[1, 2, 3, 4], [5, 6, 7, 8]], IndexError, "list index out of range", 22, 2, 2),
    ("landmarks", [["l0"], ["l1"]], IndexError, "list index out of range", 25, 3, 2),
    ("scores", None, TypeError, "'NoneType' object is not subscriptable", 20, 0, 0),
    ("bboxes", 5, TypeError, "'int' object is not subscriptable", 22, 0, 0),
    ("landmarks", collections.deque(), IndexError, "deque index out of range", 25, 1, 0),
])
def test_short_or_unsubscriptable_columns(client, capture, field, value, exc_type, message,
                                         line, boxes_edited, rows):
    original = [[1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11, 12]]
    item = make_item(3, boxes=[list(b) for b in original])
    item[field] = value
    full_boxes = item["bboxes"] if field != "bboxes" else None
    exc = fail(client, [item], exc_type)
    assert str(exc) == message
    tb = the_entry(exc, line)
    loc = tb.tb_frame.f_locals
    assert len(loc["res"]) == rows
    if full_boxes is not None:
        assert full_boxes == [edited(b) for b in original[:boxes_edited]] + original[boxes_edited:]
        if line == 25:
            assert loc["box"] is full_boxes[rows]   # edited in both values, no row
    elif isinstance(value, list):
        assert value[:boxes_edited] == [edited(b) for b in original[:boxes_edited]]


# ---------------------------------------------------------------------------
# The outer loop: raw outputs and item outputs


def test_raw_outputs_as_mapping_and_tuple(client, capture):
    items = [make_item(1), make_item(2)]
    for raw in ({0: items[0], 1: items[1]}, (items[0], items[1])):
        results = client.postprocess_batch(raw)
        assert [len(r) for r in results] == [1, 2]
        assert results[1][1][0] is items[1]["bboxes"][1]
    # Both runs edited the same boxes.
    assert items[1]["bboxes"][1] == edited(edited([11, 12, 13, 14]))


def test_item_numbers_are_ints_in_order_and_length_taken_once(client, capture):
    log = []

    class Raw:
        def __init__(self):
            self.items = [make_item(1) for _ in range(3)]

        def __len__(self):
            log.append("len")
            return len(self.items)

        def __getitem__(self, key):
            log.append((key, type(key)))
            self.items.append(make_item(1))   # growing it mid-call changes nothing
            return self.items[key]

    results = client.postprocess_batch(Raw())
    assert log == ["len", (0, int), (1, int), (2, int)]
    assert len(results) == 3


def test_len_and_range_names_not_used(client, capture):
    def broken(*args):
        raise AssertionError("looked up by name")
    raw = [make_item(2), make_item(1)]
    saved = [(ns, name, ns.get(name, MISSING))
             for ns in (builtins.__dict__, mod.__dict__) for name in ("len", "range")]
    try:
        for ns, name, _ in saved:
            ns[name] = broken
        results = client.postprocess_batch(raw)
    finally:
        for ns, name, old in saved:
            if old is MISSING:
                ns.pop(name, None)
            else:
                ns[name] = old
    assert [len(r) for r in results] == [2, 1]


def test_first_item_missing_locals(client, capture):
    raw = {1: make_item(1), 2: make_item(1)}
    exc = fail(client, raw, KeyError)
    assert exc.args == (0,)
    tb = the_entry(exc, 13)
    loc = tb.tb_frame.f_locals
    assert list(loc) == ["self", "raw_ouputs", "results", "b"]
    assert loc["self"] is client and loc["raw_ouputs"] is raw
    assert loc["results"] == [] and loc["b"] == 0 and type(loc["b"]) is int


@pytest.mark.parametrize("raw, exc_type, message, line", [
    ((x for x in [make_item(1)]), TypeError, "object of type 'generator' has no len()", 12),
    (iter([make_item(1)]), TypeError, "object of type 'list_iterator' has no len()", 12),
    (None, TypeError, "object of type 'NoneType' has no len()", 12),
    ({"a", "b"}, TypeError, "'set' object is not subscriptable", 13),
    ([5], TypeError, "'int' object is not subscriptable", 14),
    ([collections.deque([1])], TypeError, "sequence index must be integer, not 'str'", 14),
    ([[1, 2]], TypeError, "list indices must be integers or slices, not str", 14),
])
def test_outer_failures(client, capture, raw, exc_type, message, line):
    exc = fail(client, raw, exc_type)
    assert str(exc) == message
    tb = the_entry(exc, line)
    bound = {12: 3, 13: 4, 14: 5}[line]
    assert list(tb.tb_frame.f_locals) == ALL_NAMES[:bound]
    assert capture.calls == []


def test_length_larger_than_items(client, capture):
    class Longer(list):
        def __len__(self):
            return list.__len__(self) + 1

    items = [make_item(2), make_item(1)]
    raw = Longer(items)
    exc = fail(client, raw, IndexError)
    assert str(exc) == "list index out of range"
    tb = the_entry(exc, 13)
    assert items[0]["bboxes"] == [edited([1, 2, 3, 4]), edited([11, 12, 13, 14])]
    assert items[1]["bboxes"] == [edited([1, 2, 3, 4])]
    loc = tb.tb_frame.f_locals
    assert loc["b"] == 2
    assert [len(r) for r in loc["results"]] == [2, 1]
    assert loc["output"] is items[1]


@pytest.mark.parametrize("count", [0, 2])
def test_item_keys_read_in_order(client, capture, count):
    log = []
    item = RecordingItem(log, make_item(2, count=count))
    client.postprocess_batch([item, item])
    assert log == ["num_detections", "bboxes", "scores", "landmarks"] * 2


@pytest.mark.parametrize("missing, line", [
    ("num_detections", 14), ("bboxes", 15), ("scores", 16), ("landmarks", 17)])
def test_missing_key(client, capture, missing, line):
    log = []
    first = make_item(2)
    data = make_item(1)
    del data[missing]
    second = RecordingItem(log, data)
    exc = fail(client, [first, second], KeyError)
    assert exc.args == (missing,)
    tb = the_entry(exc, line)
    keys = ["num_detections", "bboxes", "scores", "landmarks"]
    assert log == keys[:keys.index(missing) + 1]
    # The first item was processed in full.
    assert first["bboxes"] == [edited([1, 2, 3, 4]), edited([11, 12, 13, 14])]
    assert data.get("bboxes", [[1, 2, 3, 4]]) == [[1, 2, 3, 4]]
    assert capture.calls == []


def test_second_item_failure_locals(client, capture):
    first = make_item(2)
    second = {"num_detections": 7}
    raw = [first, second]
    exc = fail(client, raw, KeyError)
    tb = the_entry(exc, 15)
    frame = tb.tb_frame
    loc = frame.f_locals
    assert list(loc) == ALL_NAMES
    expected = {
        "self": client, "raw_ouputs": raw, "output": second,
        "boxes": first["bboxes"], "scores": first["scores"], "landmarks": first["landmarks"],
        "score": first["scores"][1], "box": first["bboxes"][1],
        "landmark": first["landmarks"][1],
    }
    for name, value in expected.items():
        assert loc[name] is value, name
    assert loc["b"] == 1 and loc["num_dets"] == 7 and loc["i"] == 1
    assert loc["class_id"] == 0 and type(loc["class_id"]) is int
    assert loc["res"] is loc["results"][0] and len(loc["results"]) == 1
    assert [row[0] for row in loc["res"]] == first["bboxes"]
    # A new dict on every read; changing one leaves the next alone.
    again = frame.f_locals
    assert again is not loc and again == loc
    loc["b"] = 99
    del loc["res"]
    assert frame.f_locals["b"] == 1 and "res" in frame.f_locals


def test_locals_keep_values_across_items(client, capture):
    first = make_item(2)
    raw = [first, make_item(0), {"num_detections": 0, "bboxes": [], "scores": []}]
    exc = fail(client, raw, KeyError)
    loc = the_entry(exc, 17).tb_frame.f_locals
    assert loc["b"] == 2 and loc["num_dets"] == 0
    assert loc["boxes"] == [] and loc["landmarks"] is raw[1]["landmarks"]
    assert loc["res"] is loc["results"][1] and loc["res"] == []
    assert loc["box"] is first["bboxes"][1] and loc["i"] == 1


def test_python_getitem_entry_follows_module_entry(client, capture):
    class Item:
        def __init__(self, data):
            self.data = data

        def __getitem__(self, key):
            if key == "scores":
                raise LookupError("no scores here")
            return self.data[key]

    exc = fail(client, [Item(make_item(1))], LookupError)
    assert str(exc) == "no scores here"
    own = the_entry(exc, 16)
    assert own.tb_next is not None
    assert own.tb_next.tb_frame.f_code is Item.__getitem__.__code__
    assert own.tb_next.tb_next is None
    assert list(own.tb_frame.f_locals) == ALL_NAMES[:7]


# ---------------------------------------------------------------------------
# The final np.array call


def test_np_array_call_and_result_unchanged(client, np_slot):
    sentinel = object()
    rec = RecordingNumpy(sentinel)
    mod.np = rec
    raw = [make_item(1), make_item(0)]
    assert client.postprocess_batch(raw) is sentinel
    (args, kwargs), = rec.calls
    assert len(args) == 1 and type(args[0]) is list
    assert [len(r) for r in args[0]] == [1, 0]
    assert args[0][0][0][0] is raw[0]["bboxes"][0]
    assert kwargs == {"dtype": object} and kwargs["dtype"] is object
    # The keyword dict is a copy per call: changing it does not leak into the next.
    kwargs["dtype"] = int
    kwargs["extra"] = 1
    client.postprocess_batch([])
    assert rec.calls[1] == (([],), {"dtype": object})


def test_np_looked_up_per_call_module_first(client, np_slot):
    mine, theirs = RecordingNumpy("module"), RecordingNumpy("builtins")
    builtins.np = theirs
    mod.np = mine
    assert client.postprocess_batch([]) == "module"
    del mod.np
    assert client.postprocess_batch([]) == "builtins"
    assert len(mine.calls) == len(theirs.calls) == 1


def test_np_missing_everywhere(client, np_slot):
    del mod.np
    builtins.__dict__.pop("np", None)
    raw = [make_item(2), make_item(1)]
    exc = fail(client, raw, NameError)
    assert str(exc) == "name 'np' is not defined"
    tb = the_entry(exc, 30)
    assert raw[0]["bboxes"] == [edited([1, 2, 3, 4]), edited([11, 12, 13, 14])]
    assert raw[1]["bboxes"] == [edited([1, 2, 3, 4])]
    loc = tb.tb_frame.f_locals
    assert list(loc) == ALL_NAMES
    assert [len(r) for r in loc["results"]] == [2, 1]


def test_np_missing_name_error_is_chained(client, np_slot):
    del mod.np
    builtins.__dict__.pop("np", None)
    try:
        raise ValueError("being handled")
    except ValueError as handled:
        with pytest.raises(NameError) as info:
            client.postprocess_batch([])
        assert info.value.__context__ is handled
        assert handled.__traceback__ is not None


class _Raising:
    def array(self, results, dtype):
        raise OverflowError("array failed")


@pytest.mark.parametrize("np_value, exc_type, message", [
    (object(), AttributeError, "'object' object has no attribute 'array'"),
    (type("NoCall", (), {"array": 5})(), TypeError, "'int' object is not callable"),
    (_Raising(), OverflowError, "array failed"),
])
def test_np_array_failures(client, np_slot, np_value, exc_type, message):
    mod.np = np_value
    exc = fail(client, [make_item(1)], exc_type)
    assert str(exc) == message
    own = the_entry(exc, 30)
    if exc_type is OverflowError:
        assert own.tb_next.tb_frame.f_code is _Raising.array.__code__


# ---------------------------------------------------------------------------
# Frames and current lines


def test_frame_seen_from_np_array(client, np_slot):
    seen = []

    class Probe:
        def array(self, results, dtype):
            f = sys._getframe(1)
            loc1 = f.f_locals
            seen.append(dict(
                code=f.f_code, line=f.f_lineno, back=f.f_back, globals=f.f_globals,
                builtins=f.f_builtins, lasti=f.f_lasti, trace=f.f_trace,
                locals_empty=loc1 == {}, locals_stored=f.f_locals is loc1, id=id(f)))
            try:
                f.clear()
            except RuntimeError as e:
                seen[-1]["clear"] = str(e)
            return results

    mod.np = Probe()
    here = sys._getframe()
    client.postprocess_batch([make_item(1)])
    client.postprocess_batch([])
    first, second = seen
    for s in seen:
        assert s["code"] is PP_CODE and s["line"] == 30
        assert s["back"] is here
        assert s["globals"] is mod.__dict__ and s["builtins"] is builtins.__dict__
        assert s["lasti"] == -1 and s["trace"] is None
        assert s["locals_empty"] and s["locals_stored"]
        assert s["clear"] == "cannot clear an executing frame"
    assert first["id"] == second["id"]


def test_current_lines_seen_by_called_code(client, capture):
    seen = []

    def caller_line(what):
        seen.append((what, sys._getframe(2).f_lineno))

    class Raw(list):
        def __len__(self):
            caller_line("len")
            return list.__len__(self)

        def __getitem__(self, b):
            caller_line(f"raw[{b}]")
            return list.__getitem__(self, b)

    class Scores(list):
        def __getitem__(self, i):
            caller_line(f"scores[{i}]")
            return list.__getitem__(self, i)

    def raw():
        return Raw([make_item(2, scores=Scores([0.1, 0.2])),
                    make_item(1, scores=Scores([0.3]))])

    # A failure lets go of the reusable frame, so the next call starts a new one.
    with pytest.raises(TypeError):
        client.postprocess_batch(None)
    client.postprocess_batch(raw())
    first = list(seen)
    del seen[:]
    client.postprocess_batch(raw())
    # Until the first res.append the frame carries the line it started with:
    # 10 for a new frame, 30 for the reused one.
    later = [("scores[1]", 27), ("raw[1]", 28), ("scores[0]", 28)]
    assert first == [("len", 10), ("raw[0]", 10), ("scores[0]", 10)] + later
    assert seen == [("len", 30), ("raw[0]", 30), ("scores[0]", 30)] + later


def test_failed_frame_is_not_reused_and_keeps_values(client, capture):
    raw1 = [make_item(1), {}]
    exc1 = fail(client, raw1, KeyError)
    frame1 = the_entry(exc1, 14).tb_frame
    raw2 = [{}]
    exc2 = fail(client, raw2, KeyError)
    frame2 = the_entry(exc2, 14).tb_frame
    assert frame2 is not frame1
    assert frame1.f_locals["raw_ouputs"] is raw1 and frame1.f_locals["b"] == 1
    assert frame2.f_locals["raw_ouputs"] is raw2 and frame2.f_locals["b"] == 0
    # And a successful call after them runs in yet another frame.
    frames = []
    mod.np = type("P", (), {"array": staticmethod(
        lambda r, dtype: frames.append(sys._getframe(1)) or r)})()
    client.postprocess_batch([])
    assert frames[0] is not frame1 and frames[0] is not frame2
    assert frames[0].f_code is PP_CODE


def test_clear_releases_attached_locals(client, capture):
    raw = [make_item(1), {"num_detections": 1}]
    marker = raw[0]["bboxes"]
    exc = fail(client, raw, KeyError)
    frame = the_entry(exc, 15).tb_frame
    gc.collect()
    held = sys.getrefcount(raw)
    held_marker = sys.getrefcount(marker)
    frame.clear()
    gc.collect()
    assert sys.getrefcount(raw) == held - 1
    assert sys.getrefcount(marker) == held_marker - 1
    assert frame.f_locals == {}
    assert frame.f_locals == {}


# ---------------------------------------------------------------------------
# Reference counts




def _fail_second_bboxes(raw):
    del raw[1]["bboxes"]


def _tuple_box(raw):
    raw[1]["bboxes"][0] = (1, 2, 3, 4)


def _three_values(raw):
    raw[1]["bboxes"][0] = [1, 2, 3]


def _short_landmarks(raw):
    raw[0]["landmarks"] = raw[0]["landmarks"][:1]


def _short_scores(raw):
    raw[0]["scores"] = raw[0]["scores"][:1]


def _float_count(raw):
    raw[1]["num_detections"] = 1.0


def _no_np(raw):
    del mod.np
    builtins.__dict__.pop("np", None)


@pytest.mark.parametrize("spoil", [
    None, _fail_second_bboxes, _tuple_box, _three_values, _short_landmarks,
    _short_scores, _float_count, _no_np])
def test_reference_counts_unchanged(client, np_slot, spoil):
    raw = [make_item(2), make_item(1)]
    if spoil is not None:
        spoil(raw)
    watched = _objects_of(raw) + [client, ZelvakClient, PP, PP_CODE]
    _settle(client)
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(3):
        try:
            result = client.postprocess_batch(raw)
        except Exception as exc:
            assert spoil is not None, exc
            assert own_entries(exc)
            exc = None
        else:
            assert spoil is None
            del result
    _settle(client)
    after = [sys.getrefcount(o) for o in watched]
    assert after == before


def _settle(client):
    """A successful call, so that the module holds its reusable frame (which
    references the code object) both times the counts are taken."""
    saved = mod.__dict__.get("np", MISSING)
    mod.np = RecordingNumpy()
    try:
        client.postprocess_batch([])
    finally:
        if saved is MISSING:
            del mod.np
        else:
            mod.np = saved
    gc.collect()


def _objects_of(raw):
    objs = [raw]
    for item in raw:
        objs.append(item)
        for key in ("bboxes", "scores", "landmarks"):
            if key in item:
                objs.append(item[key])
                objs.extend(item[key])
    return objs


def test_reference_counts_with_numpy_inputs(client):
    boxes = np.zeros((4, 4), np.float32)
    scores = np.zeros(4, np.float32)
    landmarks = np.zeros((4, 10), np.float32)
    item = {"num_detections": 3, "bboxes": boxes, "scores": scores, "landmarks": landmarks}
    raw = [item, item]
    watched = [raw, item, boxes, scores, landmarks]
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    result = client.postprocess_batch(raw)
    del result
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


# ---------------------------------------------------------------------------
# Argument binding


@pytest.mark.parametrize("call, message", [
    (lambda c: c.postprocess_batch(),
     "postprocess_batch() missing 1 required positional argument: 'raw_ouputs'"),
    (lambda c: ZelvakClient.postprocess_batch(),
     "postprocess_batch() missing 2 required positional arguments: 'self' and 'raw_ouputs'"),
    (lambda c: ZelvakClient.postprocess_batch(raw_ouputs=[]),
     "postprocess_batch() missing 1 required positional argument: 'self'"),
    (lambda c: c.postprocess_batch([], extra=1),
     "postprocess_batch() got an unexpected keyword argument 'extra'"),
    (lambda c: c.postprocess_batch(raw_outputs=[]),
     "postprocess_batch() got an unexpected keyword argument 'raw_outputs'"),
    (lambda c: c.postprocess_batch([], raw_ouputs=[]),
     "ZelvakClient.postprocess_batch() got multiple values for argument 'raw_ouputs'"),
    (lambda c: ZelvakClient.postprocess_batch(c, [], self=c),
     "ZelvakClient.postprocess_batch() got multiple values for argument 'self'"),
    (lambda c: c.postprocess_batch([], []),
     "postprocess_batch() takes 2 positional arguments but 3 were given"),
    (lambda c: c.postprocess_batch(**{1: []}), "keywords must be strings"),
])
def test_binding_errors(client, call, message):
    with pytest.raises(TypeError) as info:
        call(client)
    assert str(info.value) == message
    assert own_entries(info.value) == []


def test_keyword_arguments_bind(client, capture):
    item = make_item(1)
    assert len(client.postprocess_batch(raw_ouputs=[item])) == 1
    assert len(ZelvakClient.postprocess_batch(raw_ouputs=[item], self=client)) == 1
    assert item["bboxes"] == [[1, 2, 5, 8]]


def test_binding_messages_follow_renamed_function(client):
    saved = PP.__name__, PP.__qualname__
    try:
        PP.__name__, PP.__qualname__ = "renamed", "Other.renamed"
        with pytest.raises(TypeError) as missing:
            client.postprocess_batch()
        with pytest.raises(TypeError) as multiple:
            client.postprocess_batch([], raw_ouputs=[])
    finally:
        PP.__name__, PP.__qualname__ = saved
    assert str(missing.value) == "renamed() missing 1 required positional argument: 'raw_ouputs'"
    assert str(multiple.value) == "Other.renamed() got multiple values for argument 'raw_ouputs'"


# ---------------------------------------------------------------------------
# Fresh interpreters: the first call's frame, and the loop back-edge work

CHILD_COMMON = """
import sys
import pkg.ZelvakClient as mod
client = mod.ZelvakClient(None)
code = mod.ZelvakClient.postprocess_batch.__code__

def plain_item(n):
    box, lm = [0, 0, 0, 0], [0] * 10
    return {"num_detections": n, "bboxes": [box] * n, "scores": [0.5] * n,
            "landmarks": [lm] * n}

def own(exc):
    out, tb = [], exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == mod.__file__:
            out.append(tb)
        tb = tb.tb_next
    return out

def describe(exc):
    entries = own(exc)
    head = entries[0]
    nxt = head.tb_next
    loc = head.tb_frame.f_locals
    return {"type": type(exc).__name__, "lines": [e.tb_lineno for e in entries],
            "code_ok": head.tb_frame.f_code is code,
            "next": None if nxt is None else nxt.tb_frame.f_code.co_name,
            "b": loc.get("b"), "i": loc.get("i"),
            "results": len(loc["results"]),
            "res": len(loc["res"]) if "res" in loc else None}
"""


def test_first_call_lines_and_frame_reuse(run_pkg):
    result = run_pkg(CHILD_COMMON + """
import traceback, warnings
seen = {}

class Raw(list):
    def __len__(self):
        seen.setdefault("len", []).append(sys._getframe(1).f_lineno)
        return list.__len__(self)

held = []
class Probe:
    def array(self, results, dtype):
        f = sys._getframe(1)
        seen.setdefault("array", []).append(
            [f.f_lineno, f.f_code.co_name, id(f), f.f_code is code])
        stack = traceback.extract_stack(f)
        seen.setdefault("stack", []).append([stack[-1].filename == mod.__file__,
                                             stack[-1].lineno, stack[-1].name])
        if hold:
            held.append(f)
        return results

class WarnScores(list):
    def __getitem__(self, i):
        warnings.warn("score read", UserWarning, stacklevel=2)
        return list.__getitem__(self, i)

real_np = mod.np
mod.np = Probe()
hold = False
client.postprocess_batch(Raw())          # new frame: 10 at entry
client.postprocess_batch(Raw())          # reused frame: 30 at entry
hold = True
client.postprocess_batch(Raw())          # still reused; kept by the probe
hold = False
client.postprocess_batch(Raw())          # the kept frame is busy: a new one
kept = held.pop()
seen["kept"] = [kept.f_back is None, kept.f_lineno]

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    item = plain_item(2)
    item["scores"] = WarnScores([0.1, 0.2])
    client.postprocess_batch([item])
seen["warnings"] = [[w.filename == mod.__file__, w.lineno] for w in caught]
report(seen)
""")
    seen = result.data
    assert seen["len"] == [10, 30, 30, 10]
    lines, names, ids, codes = zip(*seen["array"])
    assert set(lines) == {30} and set(names) == {"postprocess_batch"} and all(codes)
    assert ids[0] == ids[1] == ids[2]
    assert seen["stack"] == [[True, 30, "postprocess_batch"]] * 5
    assert seen["kept"] == [True, 30]
    assert seen["warnings"] == [[True, 30], [True, 27]]


SIGNAL_CHILD = CHILD_COMMON + """
import gc, signal
gc.disable()

class Stop(Exception):
    pass

landed = []
def handler(signum, frame):
    # Raise only when the signal is handled inside the batch; otherwise try again.
    if frame is not None and frame.f_code is code:
        landed.append(frame.f_lineno)
        raise Stop()
    signal.setitimer(signal.ITIMER_REAL, 0.001)

signal.signal(signal.SIGALRM, handler)
raw = RAW
signal.setitimer(signal.ITIMER_REAL, 0.002)
try:
    client.postprocess_batch(raw)
except Stop as exc:
    out = describe(exc)
else:
    out = {"type": None}
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
out["landed"] = landed
out["total"] = len(raw)
report(out)
"""


@pytest.mark.parametrize("raw, line, where", [
    ("[plain_item(400000)]", 19, "between detections"),
    ("[plain_item(0)] * 400000", 12, "between items"),
], ids=["detections", "items"])
def test_signal_handled_at_back_edge(run_pkg, raw, line, where):
    out = run_pkg(SIGNAL_CHILD.replace("RAW", raw)).data
    assert out["type"] == "Stop", f"signal never handled {where}"
    assert out["lines"] == [line] and out["code_ok"]
    assert out["next"] == "handler"
    if line == 19:
        # After the row of the detection in progress.
        assert out["landed"] == [27]
        assert out["b"] == 0 and out["res"] == out["i"] + 1 and out["results"] == 0
    else:
        assert out["landed"] == [28]
        assert out["results"] == out["b"] + 1 < out["total"]


ASYNC_CHILD = CHILD_COMMON + """
import ctypes, gc, threading, time
gc.disable()
sys.setswitchinterval(1e-4)

class Boom(Exception):
    pass

main_id = threading.get_ident()
started = threading.Event()

class Raw(list):
    def __len__(self):
        started.set()
        return list.__len__(self)

posted = []
def poster():
    started.wait(30)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        f = sys._current_frames().get(main_id)
        if f is not None and f.f_code is code:
            posted.append(f.f_lineno)
            ctypes.pythonapi.PyThreadState_SetAsyncExc(
                ctypes.c_ulong(main_id), ctypes.py_object(Boom))
            return
        del f
        time.sleep(0)

raw = Raw(RAW)
t = threading.Thread(target=poster)
t.start()
try:
    client.postprocess_batch(raw)
except Boom as exc:
    out = describe(exc)
else:
    out = {"type": None}
t.join()
out["posted"] = posted
out["total"] = len(raw)
report(out)
"""


@pytest.mark.parametrize("raw, line", [
    ("[plain_item(400000)]", 19),
    ("[plain_item(0)] * 400000", 12),
], ids=["detections", "items"])
def test_async_exception_at_back_edge(run_pkg, raw, line):
    out = run_pkg(ASYNC_CHILD.replace("RAW", raw)).data
    assert out["type"] == "Boom", out
    assert out["lines"] == [line] and out["code_ok"]
    assert out["next"] is None
    assert out["posted"] == [27 if line == 19 else 28]
    if line == 19:
        assert out["b"] == 0 and out["res"] == out["i"] + 1
    else:
        assert out["results"] == out["b"] + 1 < out["total"]


def test_other_thread_runs_during_batch(run_pkg):
    out = run_pkg(CHILD_COMMON + """
import threading, time
sys.setswitchinterval(1e-4)
main_id = threading.get_ident()
during = []
stop = False

def watcher():
    # Counts the turns this thread gets while the main thread stands in the batch.
    while not stop:
        f = sys._current_frames().get(main_id)
        if f is not None and f.f_code is code:
            during.append(f.f_lineno)
        del f

t = threading.Thread(target=watcher)
t.start()
time.sleep(0.01)
result = client.postprocess_batch([plain_item(50000) for _ in range(4)])
stop = True
t.join()
report({"during": len(during), "lines": sorted(set(during)), "shape": list(result.shape)})
""").data
    assert out["shape"] == [4, 50000, 4]
    # Turns taken while the main thread stood between detections (27) prove
    # the hand-over at the back edge; numpy may release the lock as well (30).
    assert 27 in out["lines"]
    assert set(out["lines"]) <= {27, 28, 30}
