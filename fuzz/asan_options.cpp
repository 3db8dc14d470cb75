// AddressSanitizer defaults for every fuzz target; ASAN_OPTIONS still
// overrides them. Recording a stack trace on every allocation and release is
// a third of the virtual-module target's time and a sixth of the others', for
// the allocation and release stacks of a report. Rerun a finding with
// ASAN_OPTIONS=malloc_context_size=30 to get them back.
extern "C" const char* __asan_default_options() { return "malloc_context_size=0"; }
