#include "core/clock.hpp"

namespace qf {

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

}  // namespace qf
