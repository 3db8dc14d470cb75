"""The package's status codes and array bounds equal those of include/usbdaq.h,
and its field widths those of the library's protocol values."""

import ctypes
import re
import unittest

import usbdaq
from usbdaq import _library, constants, errors

from . import header


class HeaderTest(unittest.TestCase):
    def test_every_status_has_its_exception_with_the_header_value(self):
        expected = header.statuses()
        self.assertIn("DAQ_ErrTimeout", expected)  # the parser found the enum
        have = {cls.name: cls.status for cls in errors.STATUS_ERRORS}
        have["DAQ_Ok"] = errors.DAQ_Ok
        self.assertEqual(have, expected)

    def test_class_names_follow_the_status_names(self):
        for cls in errors.STATUS_ERRORS:
            with self.subTest(cls=cls.__name__):
                self.assertEqual("DAQ_Err" + cls.__name__[:-len("Error")], cls.name)
                self.assertIs(getattr(usbdaq, cls.__name__), cls)

    def test_the_header_says_how_many_functions_it_declares(self):
        # The one place the count is written out: "a flat C interface of
        # nineteen functions" must follow the declarations.
        ones = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
                "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
                "eighteen", "nineteen"]
        tens = {"twenty": 20, "thirty": 30, "forty": 40}
        with open(header.HEADER, encoding="utf-8") as f:
            said = re.search(r"interface of ([a-z-]+) functions", f.read()).group(1)
        first, _, second = said.partition("-")
        count = tens[first] + (ones.index(second) if second else 0) if first in tens else ones.index(first)
        self.assertEqual(count, len(header.prototypes()))

    def test_array_bounds_equal_the_header(self):
        bounds = header.array_bounds()
        self.assertEqual(bounds["DAQ_RECORD_IDS"], bounds["DAQ_MAX_RECORDS"] + 1)
        names = [n for n in dir(constants) if n.startswith("DAQ_")]
        self.assertEqual(sorted(names), sorted(bounds))
        for name in names:
            with self.subTest(name=name):
                self.assertEqual(getattr(constants, name), bounds[name])

    def test_field_widths_equal_the_protocol_values(self):
        values = header.protocol_values()
        cases = [("MAX_BYTE", "kMaxItemId"), ("MAX_GAIN", "kMaxGain"), ("MAX_SETTING", "kMaxSetting")]
        for ours, theirs in cases:
            with self.subTest(name=ours):
                self.assertEqual(getattr(constants, ours), values[theirs])

    def test_prototypes_match_the_header_declarations(self):
        c_types = {
            "DAQ_Handle": ctypes.c_void_p,
            "DAQ_Handle *": ctypes.POINTER(ctypes.c_void_p),
            "int": ctypes.c_int,
            "unsigned int": ctypes.c_uint,
            "int *": ctypes.POINTER(ctypes.c_int),
            "double *": ctypes.POINTER(ctypes.c_double),
        }
        declared = header.prototypes()
        self.assertIn("DAQ_ReadADCEx", declared)  # the parser found the declarations
        self.assertEqual(set(_library.PROTOTYPES), set(declared))
        for name, types in declared.items():
            with self.subTest(function=name):
                self.assertEqual(list(_library.PROTOTYPES[name]),
                                 [c_types[t] for t in types])


if __name__ == "__main__":
    unittest.main()
