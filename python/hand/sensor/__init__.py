"""The tactile sensor viewer."""
