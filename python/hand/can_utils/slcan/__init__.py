"""The SLCAN engines: in-process and native."""
