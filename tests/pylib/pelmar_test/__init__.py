"""Pelmar's test support for the tests driven from Python: Windows programs
under Wine (pelmar_test.wine), the client in a virtual desktop with a taskbar
(pelmar_test.session), the screen read off screenshots (pelmar_test.screen),
the real servers it talks to (pelmar_test.servers), the resource identifiers
of res/resource.h (pelmar_test.resources), checks and bounded waits
(pelmar_test.checks) and the case runner (pelmar_test.runner).

The ctest entries put tests/pylib on PYTHONPATH; scripts do the same.
"""
