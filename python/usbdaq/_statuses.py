"""The library's status codes: value and meaning by the name in include/usbdaq.h.

Generated from src/api/status_names.cpp by tests/python_status_table.cpp; do not
edit (the test python_status_table_is_current holds it to the table).
"""

STATUSES = {
    "DAQ_Ok": (0, "success"),
    "DAQ_ErrOpen": (1, "no module could be opened"),
    "DAQ_ErrWrite": (2, "a request was not written whole to the module"),
    "DAQ_ErrHandshake": (4, "the module did not answer the handshake while opening"),
    "DAQ_ErrTimeout": (5, "no complete reply arrived within the time limit"),
    "DAQ_ErrNullHandle": (6, "the handle is null"),
    "DAQ_ErrInvalid": (7, "refused: a set command was not echoed, a reply had the wrong header, the channel is disabled, or the PWM duty is outside 1..99"),
    "DAQ_ErrNotConfigured": (8, "the analog channel is not configured"),
    "DAQ_ErrBadReply": (9, "the module's reply was short, for another request, malformed or too large"),
    "DAQ_ErrReplyChannel": (102, "the reply names an analog channel that is not configured and enabled"),
    "DAQ_ErrNoMemory": (103, "the library could not allocate memory for a request or reply"),
    "DAQ_ErrLinkLost": (104, "the device went away during a series read"),
    "DAQ_ErrInternal": (105, "an unexpected internal failure in the library"),
}
