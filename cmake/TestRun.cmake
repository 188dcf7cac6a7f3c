# Every test belongs to one test run: ${OMBRIX_TEST_RUN} goes into each test's properties.
# The run's first test empties a temporary directory of its own, every test gets it as
# TMPDIR, and the run's last test fails when a test left a file there (or a process of
# the build tree running). CTest adds both to any selection of tests.
set(OMBRIX_TEST_TMPDIR "${CMAKE_BINARY_DIR}/test-tmp")
set(OMBRIX_TEST_RUN FIXTURES_REQUIRED ombrix_test_run ENVIRONMENT_MODIFICATION "TMPDIR=set:${OMBRIX_TEST_TMPDIR}")
