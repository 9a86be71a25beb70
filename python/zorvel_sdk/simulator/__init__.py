"""A simulated device server, for running and testing without hardware."""

from zorvel_sdk.simulator.server import DEVICE_URN, Simulator, module_urn

__all__ = ["DEVICE_URN", "Simulator", "module_urn"]
