#include "core/runtime_context.hpp"

namespace qf {
namespace {
thread_local boost::asio::io_context* current = nullptr;
}

boost::asio::io_context* current_io_context() { return current; }
void set_current_io_context(boost::asio::io_context* context) { current = context; }

}  // namespace qf
