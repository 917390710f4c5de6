// Linked into every test program: the suites run optimised, like the shipped
// program, but with race()'s check that it runs on a strand.
#include "gf/async/serial_check.hpp"

namespace {

const bool serial_check_on = (gf::async::check_races_run_serially(), true);

}  // namespace
