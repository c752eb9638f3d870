/* A preload shim that turns fsync and fdatasync into no-ops, so that the PD
   benchmark can time zymbo's own work apart from the flush to disk. For
   measurement only: never use it on data you care about. */
int fsync(int fd) {
  (void)fd;
  return 0;
}
int fdatasync(int fd) {
  (void)fd;
  return 0;
}
