// Every benchmark times the areas under the heap policy the programs set at their start.
#include "common/program_heap.hpp"

namespace {

const bool kProgramHeapConfigured = [] {
    corv::configure_program_heap();
    return true;
}();

}  // namespace
