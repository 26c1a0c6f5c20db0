"""The test library that every sequence may import."""
