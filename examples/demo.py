"""Import zelvak.ZelvakClient, show what its module body defined, and run a sample batch."""

import numpy as np

import zelvak.ZelvakClient as mod

MISSING = "<missing>"

for name in ("__name__", "__file__", "__package__", "__spec__", "__doc__",
             "__cached__", "np", "BaseClient"):
    print(f"{name:12} = {getattr(mod, name, MISSING)!r}")


def sample_batch():
    """Two images' raw detector outputs: fixed-size arrays plus a valid count."""
    rng = np.random.default_rng(0)
    batch = []
    for count in (3, 1):
        xy = rng.uniform(0, 200, size=(4, 2))
        wh = rng.uniform(10, 50, size=(4, 2))
        batch.append({
            "num_detections": count,
            "bboxes": np.hstack([xy, wh]).astype(np.float32),  # x, y, w, h
            "scores": rng.uniform(0.5, 1.0, size=4).astype(np.float32),
            "landmarks": rng.uniform(0, 250, size=(4, 10)).astype(np.float32),
        })
    return batch


if hasattr(mod, "ZelvakClient"):
    client = mod.ZelvakClient({"name": "demo"})
    print("config       =", getattr(client, "config", MISSING))
    if hasattr(client, "postprocess_batch"):
        result = client.postprocess_batch(sample_batch())
        print("result shape =", result.shape, "dtype =", result.dtype)
        for i, item in enumerate(result):
            print(f"item {i}: {len(item)} detection(s)")
            for row in list(item)[:2]:
                box, score, label, landmark = row
                print("  box", np.round(np.asarray(box, dtype=float), 1),
                      "score", round(float(score), 3), "label", label,
                      "landmark[:4]", np.round(np.asarray(landmark, dtype=float)[:4], 1))
else:
    print("(ZelvakClient class not defined yet)")
