"""Shared pieces for the postprocess_batch tests: input builders, recording
stand-ins for the caller's objects, and traceback inspection.

Nothing here imports the extension at collection time: once it is in
sys.modules, find_spec reports its __spec__, whose origin is the source path
rather than the shared object, which misleads any later lookup of the built
file that goes through find_spec.
"""

import sys

MISSING = object()


def module():
    return sys.modules["zelvak.ZelvakClient"]


def make_item(n, *, count=None, boxes=None, scores=None, landmarks=None):
    """An item output with n detections of plain lists.

    Scores are distinct float objects so rows can be checked by identity.
    """
    if boxes is None:
        boxes = [[10 * k + 1, 10 * k + 2, 10 * k + 3, 10 * k + 4] for k in range(n)]
    if scores is None:
        scores = [0.5 + k / 1000 for k in range(n)]
    if landmarks is None:
        landmarks = [[k] * 10 for k in range(n)]
    return {"num_detections": n if count is None else count,
            "bboxes": boxes, "scores": scores, "landmarks": landmarks}


def edited(box):
    """What one pass makes of an x, y, w, h box."""
    x, y, w, h = box
    return [x, y, x + w, y + h]


class RecordingSeq:
    """An indexable that logs every subscript it receives."""

    def __init__(self, name, data, log):
        self.name, self.data, self.log = name, data, log

    def __getitem__(self, key):
        self.log.append((self.name, key, type(key)))
        return self.data[key]


class RecordingBox:
    """A box that logs its reads and stores."""

    def __init__(self, values, log):
        self.values, self.log = list(values), log

    def __getitem__(self, k):
        self.log.append(("get", k))
        return self.values[k]

    def __setitem__(self, k, v):
        self.log.append(("set", k, v))
        self.values[k] = v


class RecordingItem(dict):
    """An item output (a dict) that logs the keys it is subscripted with."""

    def __init__(self, log, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.log = log

    def __getitem__(self, key):
        self.log.append(key)
        return dict.__getitem__(self, key)


class RecordingNumpy:
    """Stands in for numpy: `array` records its call and returns `result`
    (the batch list itself when no result is given)."""

    def __init__(self, result=MISSING):
        self.calls = []
        self.result = result

    def array(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return args[0] if self.result is MISSING else self.result


def own_entries(exc):
    """The traceback entries that cite the module's source."""
    out = []
    tb = exc.__traceback__
    source = module().__file__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == source:
            out.append(tb)
        tb = tb.tb_next
    return out


def the_entry(exc, line):
    """The single entry of postprocess_batch, checked for what every failure shares."""
    entries = own_entries(exc)
    assert len(entries) == 1, [(e.tb_frame.f_code.co_name, e.tb_lineno) for e in entries]
    tb = entries[0]
    code = tb.tb_frame.f_code
    assert code is module().ZelvakClient.postprocess_batch.__code__
    assert code.co_name == "postprocess_batch"
    assert code.co_filename == module().__file__
    assert tb.tb_lineno == line
    assert tb.tb_lasti == 0
    assert tb.tb_frame.f_back is None
    return tb
