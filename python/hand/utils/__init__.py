"""Hand configuration tables and serial port discovery."""
