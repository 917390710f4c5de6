#pragma once
// race() checks that it runs serially (see runs_serially) and aborts when it
// does not. The check is on in unoptimised builds; the optimised program
// leaves it off, and the test suites, optimised too, turn it on with this.

namespace gf::async {

void check_races_run_serially();

}  // namespace gf::async
