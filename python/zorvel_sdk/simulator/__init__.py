"""A simulated device server, for running and testing without hardware."""
