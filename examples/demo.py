"""Import zelvak.ZelvakClient, show its module attributes, and post-process a
sample batch shaped as a face detector returns it."""

import numpy as np

import zelvak.ZelvakClient as mod

for name in ("__name__", "__file__", "__package__", "__spec__", "__doc__",
             "__cached__", "np", "BaseClient", "ZelvakClient"):
    print(f"{name:12} = {getattr(mod, name)!r}")


def sample_batch():
    """Two images: fixed-size output arrays plus the number of valid rows."""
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


client = mod.ZelvakClient({"name": "demo"})
print("config       =", client.config)

batch = sample_batch()
before = [item["bboxes"].copy() for item in batch]
result = client.postprocess_batch(batch)
print("result       =", type(result).__name__, "shape", result.shape, "dtype", result.dtype)
for b, item in enumerate(result):
    print(f"item {b}: {len(item)} detection(s)")
    for i, (box, score, class_id, landmark) in enumerate(item):
        print(f"  x,y,w,h {np.round(before[b][i], 1)} -> x1,y1,x2,y2 {np.round(box, 1)}"
              f"  score {score:.3f}  class {class_id}  landmark[:4] {np.round(landmark[:4], 1)}")
print("boxes edited in place:", all(np.shares_memory(row[0], batch[0]["bboxes"]) for row in result[0]))
