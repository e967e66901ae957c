class BaseClient:
    """Common base for detector clients: keeps the configuration it was built with."""

    def __init__(self, config):
        self.config = config
