"""Data shared between sequences: set and read attributes of this module."""
