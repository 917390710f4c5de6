#pragma once
// Looks at this process's children through /proc, for tests and benches that
// watch a worker they started, and the large PNGs both make to weigh one.
#include <string>
#include <string_view>

namespace gf::test {

// True while a process with this pid exists and is not a zombie.
bool process_alive(int pid);
// The first line of a /proc/<pid>/stat file, empty once the process is gone.
std::string proc_stat_line(const std::string& path);

// The first child of this process whose command line contains `needle`, or -1.
int child_pid(std::string_view needle);

// A line of /proc/<pid>/status in kB ("VmHWM" is the peak resident size), or -1.
long status_kb(int pid, std::string_view key);

// Python that writes out/huge.png (14000 x 14000 RGB, 612 KB on disk) and
// out/big.png (8000 x 8000) row by row, so making them costs no memory; `out`
// is argv[1]. Callers append their own lines.
extern const char* const make_large_pngs;

// Python defining crafted_jpeg(width, height, sampling=((1, 1),),
// progressive=True, extra_scans=0, separate=False), which returns the bytes of
// a valid JPEG of flat grey of any size in a few hundred bytes: a one-bit
// Huffman code for "no change", and libjpeg reads the missing rest of each
// scan as zeros. `sampling` gives each component's (h, v) factors;
// `separate` puts each component of a sequential file in its own scan.
extern const char* const crafted_jpeg_py;

}  // namespace gf::test
