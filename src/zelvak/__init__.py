"""zelvak: detector client package; the ZelvakClient submodule is a compiled extension."""
