# Sanitizer builds. Two options, one at a time:
#   OMBRIX_SANITIZE_ADDRESS  AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer
#   OMBRIX_SANITIZE_THREAD   ThreadSanitizer
# Everything the build makes is instrumented. CTest runs every test with the runtime's
# options and the suppression files in tests/sanitizers/, which name only system
# libraries: a finding in our own code fails its test.
option(OMBRIX_SANITIZE_ADDRESS "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(OMBRIX_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
if(OMBRIX_SANITIZE_ADDRESS AND OMBRIX_SANITIZE_THREAD)
  message(FATAL_ERROR "OMBRIX_SANITIZE_ADDRESS and OMBRIX_SANITIZE_THREAD cannot be combined")
endif()

set(OMBRIX_SANITIZER_SUPPRESSIONS "${PROJECT_SOURCE_DIR}/tests/sanitizers")
set(ombrix_sanitizer_environment "")
# How much slower the instrumented programs run: the tests' own generous limits
# (OMBRIX_TEST_TIME_SCALE, see generousLimit in tests/support/WaitFor.h) and CTest's
# time-outs stretch by it. Bounds the product promises are measured as they are.
set(OMBRIX_TEST_TIMEOUT_SCALE 1)
if(OMBRIX_SANITIZE_ADDRESS)
  set(ombrix_sanitizer_flags -fsanitize=address,undefined -fno-omit-frame-pointer)
  # System libraries are built without frame pointers: only the slow unwinder carries an
  # allocation's stack through them, so that a leak suppression can name the library.
  list(APPEND ombrix_sanitizer_environment
    "ASAN_OPTIONS=fast_unwind_on_malloc=0:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:abort_on_error=0:halt_on_error=1:suppressions=${OMBRIX_SANITIZER_SUPPRESSIONS}/asan.supp"
    "LSAN_OPTIONS=suppressions=${OMBRIX_SANITIZER_SUPPRESSIONS}/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=${OMBRIX_SANITIZER_SUPPRESSIONS}/ubsan.supp")
  # The slow unwinder makes every allocation dear: the instrumented application takes
  # 7 to 10 s to come up on an idle machine.
  set(OMBRIX_TEST_TIMEOUT_SCALE 3)
elseif(OMBRIX_SANITIZE_THREAD)
  set(ombrix_sanitizer_flags -fsanitize=thread)
  list(APPEND ombrix_sanitizer_environment
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0:suppressions=${OMBRIX_SANITIZER_SUPPRESSIONS}/tsan.supp")
  # JavaScriptCore's concurrent collector suspends the main thread with a signal to scan
  # its stack, which does not go with the race detector: under a flood of page messages
  # WebKit's own script context in this process collects often, and the run ends with
  # "signal handler spoils errno" in the suspend handler or hangs with the main thread in
  # JSC::Heap::acquireAccessSlow and the collector waiting for it. Collecting on the
  # thread that allocates needs no such signal.
  list(APPEND ombrix_sanitizer_environment "JSC_useConcurrentGC=false")
  set(OMBRIX_TEST_TIMEOUT_SCALE 3)
endif()

if(ombrix_sanitizer_flags)
  add_compile_options(${ombrix_sanitizer_flags})
  add_link_options(${ombrix_sanitizer_flags})
  # GLib's slice allocator hides its blocks from the leak checker and reuses them
  # behind the race detector's back; plain malloc lets both see every block.
  list(APPEND ombrix_sanitizer_environment "G_SLICE=always-malloc")
  # Cleared memory holds no stale pointers that would hide a leak.
  if(OMBRIX_SANITIZE_ADDRESS)
    list(APPEND ombrix_sanitizer_environment "G_DEBUG=gc-friendly")
  endif()
  if(OMBRIX_TEST_TIMEOUT_SCALE GREATER 1)
    list(APPEND ombrix_sanitizer_environment "OMBRIX_TEST_TIME_SCALE=${OMBRIX_TEST_TIMEOUT_SCALE}")
  endif()
  # Set in CTest's own environment when it reads the test files, so every test and
  # every test list that GoogleTest's discovery asks for runs with it.
  set(ombrix_sanitizer_script "")
  foreach(entry IN LISTS ombrix_sanitizer_environment)
    string(REGEX MATCH "^([^=]+)=(.*)$" matched "${entry}")
    string(APPEND ombrix_sanitizer_script "set(ENV{${CMAKE_MATCH_1}} [==[${CMAKE_MATCH_2}]==])\n")
  endforeach()
  file(WRITE "${CMAKE_BINARY_DIR}/SanitizerEnvironment.cmake" "${ombrix_sanitizer_script}")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY TEST_INCLUDE_FILES
    "${CMAKE_BINARY_DIR}/SanitizerEnvironment.cmake")
  # An instrumented test binary takes seconds to list its tests on a loaded machine,
  # beyond discovery's default of 5 s, and a failed listing stops the whole CTest run.
  # The tests' TIMEOUT property stretches with the instrumented build.
  function(gtest_discover_tests target)
    set(arguments ${ARGN})
    list(FIND arguments TIMEOUT at)
    if(at GREATER -1)
      math(EXPR valueAt "${at} + 1")
      list(GET arguments ${valueAt} seconds)
      math(EXPR seconds "${seconds} * ${OMBRIX_TEST_TIMEOUT_SCALE}")
      list(REMOVE_AT arguments ${valueAt})
      list(INSERT arguments ${valueAt} ${seconds})
    endif()
    _gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 ${arguments})
  endfunction()
endif()
