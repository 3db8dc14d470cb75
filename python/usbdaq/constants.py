"""Array bounds of the count-prefixed reads, as include/usbdaq.h publishes them,
and the widths of the module's argument fields.

The package allocates every caller array at these sizes; the library rejects a
reply that holds more records than fit. tests/test_header.py checks the bounds
against the header and the widths against the library's src/protocol/values.h,
so change them only together with those.
"""

DAQ_MAX_RECORDS = 256
DAQ_RECORD_IDS = DAQ_MAX_RECORDS + 1
DAQ_RECORD_VALUES = DAQ_MAX_RECORDS
DAQ_MAX_SNAPSHOT_RECORDS = 64
DAQ_SNAPSHOT_IDS = DAQ_MAX_SNAPSHOT_RECORDS + 1
DAQ_SNAPSHOT_VALUES = DAQ_MAX_SNAPSHOT_RECORDS

# The most samples one DAQ_ReadADCEx reply frame can carry.
DAQ_MAX_SERIES_SAMPLES = 5592402

# The widest value each argument field of a request carries: ids and other
# one-byte arguments, a channel's gain (bits 0..6 of its configuration byte),
# and the 24-bit rate, series, PWM and waveform settings.
MAX_BYTE = 0xFF
MAX_GAIN = 0x7F
MAX_SETTING = 0xFFFFFF
