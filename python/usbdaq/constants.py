"""Array bounds of the count-prefixed reads, as include/usbdaq.h publishes them.

The package allocates every caller array at these sizes; the library rejects a
reply that holds more records than fit. tests/test_header.py checks these
against the header, so change them only together with it.
"""

DAQ_MAX_RECORDS = 256
DAQ_RECORD_IDS = DAQ_MAX_RECORDS + 1
DAQ_RECORD_VALUES = DAQ_MAX_RECORDS
DAQ_MAX_SNAPSHOT_RECORDS = 64
DAQ_SNAPSHOT_IDS = DAQ_MAX_SNAPSHOT_RECORDS + 1
DAQ_SNAPSHOT_VALUES = DAQ_MAX_SNAPSHOT_RECORDS

# The most samples one DAQ_ReadADCEx reply frame can carry.
DAQ_MAX_SERIES_SAMPLES = 5592402
