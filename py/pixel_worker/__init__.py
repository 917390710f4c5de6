"""The Gleanfold scoring worker (py/worker.py is its entry point), by concern:

  protocol   the line protocol on stdin and stdout
  jpeg       a JPEG's marker structure, checked before it is decoded
  budget     decode limits, the shared memory budget, the allocator setup
  decode     opening a web-format image and bringing it to the analysis box
  scoring    the pixel statistics and the heuristic
  probe      a detector trained on the Train page, applied to the statistics
  main       the request loop
"""
