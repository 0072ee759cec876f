"""Host-side SDK of the tavu and velmoran dexterous hands."""
