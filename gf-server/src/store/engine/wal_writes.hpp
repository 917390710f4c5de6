#pragma once
// A file layer over SQLite's own that writes the frames of each commit to the
// write-ahead log in one system call instead of two per frame; every other
// file, and every other call, goes straight through. What reaches the file,
// and when it is synced, is unchanged.
#include <sqlite3.h>
#include <sys/types.h>

#include <string>

namespace gf::store::engine {

// The layer's name for opening a connection with it, registered on the first
// call; none when it cannot be set up (then the plain files are used).
const char* wal_write_vfs();

// For a log file opened through the layer: the file that was at its name
// when it was opened. False for any other file.
bool wal_file_id(sqlite3_file* f, dev_t* dev, ino_t* ino);

// The log opened only to have the OS write out its recent pages early, -1
// when it cannot be. The log holds no lock, so this descriptor (unlike one
// of the database file) can be closed without disturbing SQLite's.
int open_log_for_writeback(const std::string& log_path);
// Starts writing the log's unwritten pages out and returns without waiting:
// a later sync then finds little left to write. Nothing where the system
// has no such call.
void start_log_writeback(int fd);
void close_log_for_writeback(int fd);

}  // namespace gf::store::engine
