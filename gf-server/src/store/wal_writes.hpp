#pragma once
// A file layer over SQLite's own that writes the frames of each commit to the
// write-ahead log in one system call instead of two per frame; every other
// file, and every other call, goes straight through. What reaches the file,
// and when it is synced, is unchanged.
namespace gf::store {

// The layer's name for opening a connection with it, registered on the first
// call; none when it cannot be set up (then the plain files are used).
const char* wal_write_vfs();

}  // namespace gf::store
