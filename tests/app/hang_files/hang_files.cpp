// A preloaded layer that makes every file call under one folder hang, as a
// network share that stops answering does: while the switch file exists,
// each call on a path under QMX_HANG_DIR (or on a descriptor opened there)
// waits until the switch is removed, then runs. The first call that waits
// makes the file QMX_HANG_SWITCH + ".seen". Nothing else is changed.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kMaxFd = 65536;
std::atomic<bool> g_tracked[kMaxFd];

const char* Dir() {
  static const char* dir = std::getenv("QMX_HANG_DIR");
  return dir;
}
const char* Switch() {
  static const char* path = std::getenv("QMX_HANG_SWITCH");
  return path;
}

bool SwitchOn() {
  const char* s = Switch();
  return s != nullptr && ::syscall(SYS_faccessat, AT_FDCWD, s, F_OK, 0) == 0;
}

bool Under(const char* path) {
  const char* dir = Dir();
  if (path == nullptr || dir == nullptr || *dir == '\0') return false;
  return std::strncmp(path, dir, std::strlen(dir)) == 0;
}

// The file a descriptor names now (async-signal-safe: a signal handler's
// write to its pipe comes here too).
bool FdUnder(int fd) {
  char link[32] = "/proc/self/fd/";
  char digits[12];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(fd); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  size_t at = std::strlen(link);
  while (n > 0) link[at++] = digits[--n];
  link[at] = '\0';
  char target[4096];
  const long len = ::syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 2);
  if (len <= 0) return false;
  // The folder itself, opened as a directory, names no trailing slash.
  target[len] = '/';
  target[len + 1] = '\0';
  return Under(target);
}

// Not every close passes through this layer (a dup2 over a descriptor, a
// close inside a library): a descriptor seen opened under the folder hangs
// only while it still names a file there, so a pipe or socket that reuses
// its number never does.
bool TrackedFd(int fd) { return fd >= 0 && fd < kMaxFd && g_tracked[fd].load() && FdUnder(fd); }

void Track(int fd, bool on) {
  if (fd >= 0 && fd < kMaxFd) g_tracked[fd].store(on);
}

void Wait() {
  static std::atomic<bool> seen{false};
  if (!SwitchOn()) return;
  if (!seen.exchange(true)) {
    const std::string marker = std::string(Switch()) + ".seen";
    const long fd = ::syscall(SYS_openat, AT_FDCWD, marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::syscall(SYS_close, fd);
  }
  const timespec step{0, 20'000'000};
  while (SwitchOn()) ::nanosleep(&step, nullptr);
}

void WaitPath(const char* path) {
  if (Under(path)) Wait();
}
void WaitFd(int fd) {
  if (TrackedFd(fd)) Wait();
}
bool UnderAt(int dirfd, const char* path) {
  const char* p = path;  // a copy the compiler does not take for nonnull
  return Under(p) || (p != nullptr && p[0] != '/' && TrackedFd(dirfd));
}
void WaitAt(int dirfd, const char* path) {
  if (UnderAt(dirfd, path)) Wait();
}

// A descriptor opened under the folder is watched from now on.
int Opened(int fd, bool under) {
  if (under) Track(fd, true);
  return fd;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

#define QMX_NEXT(name) static const auto next = Next<decltype(&name)>(#name)
// The mode argument of an open that creates.
#define QMX_MODE(flags)                                \
  mode_t mode = 0;                                     \
  if ((flags) & (O_CREAT | O_TMPFILE)) {               \
    va_list ap;                                        \
    va_start(ap, flags);                               \
    mode = static_cast<mode_t>(va_arg(ap, int));       \
    va_end(ap);                                        \
  }

extern "C" {

int open(const char* path, int flags, ...) {
  QMX_NEXT(open);
  QMX_MODE(flags);
  WaitPath(path);
  return Opened(next(path, flags, mode), Under(path));
}

int open64(const char* path, int flags, ...) {
  QMX_NEXT(open64);
  QMX_MODE(flags);
  WaitPath(path);
  return Opened(next(path, flags, mode), Under(path));
}

int openat(int dirfd, const char* path, int flags, ...) {
  QMX_NEXT(openat);
  QMX_MODE(flags);
  WaitAt(dirfd, path);
  return Opened(next(dirfd, path, flags, mode), UnderAt(dirfd, path));
}

int openat64(int dirfd, const char* path, int flags, ...) {
  QMX_NEXT(openat64);
  QMX_MODE(flags);
  WaitAt(dirfd, path);
  return Opened(next(dirfd, path, flags, mode), UnderAt(dirfd, path));
}

int creat(const char* path, mode_t mode) {
  QMX_NEXT(creat);
  WaitPath(path);
  return Opened(next(path, mode), Under(path));
}

FILE* fopen(const char* path, const char* mode) {
  QMX_NEXT(fopen);
  WaitPath(path);
  FILE* f = next(path, mode);
  if (f != nullptr && Under(path)) Track(::fileno(f), true);
  return f;
}

FILE* fopen64(const char* path, const char* mode) {
  QMX_NEXT(fopen64);
  WaitPath(path);
  FILE* f = next(path, mode);
  if (f != nullptr && Under(path)) Track(::fileno(f), true);
  return f;
}

int mkstemp(char* tmpl) {
  QMX_NEXT(mkstemp);
  WaitPath(tmpl);
  return Opened(next(tmpl), Under(tmpl));
}

int mkostemp(char* tmpl, int flags) {
  QMX_NEXT(mkostemp);
  WaitPath(tmpl);
  return Opened(next(tmpl, flags), Under(tmpl));
}

int close(int fd) {
  QMX_NEXT(close);
  WaitFd(fd);
  Track(fd, false);
  return next(fd);
}

int fclose(FILE* f) {
  QMX_NEXT(fclose);
  const int fd = f != nullptr ? ::fileno(f) : -1;
  WaitFd(fd);
  Track(fd, false);
  return next(f);
}

ssize_t write(int fd, const void* data, size_t size) {
  QMX_NEXT(write);
  WaitFd(fd);
  return next(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  QMX_NEXT(pwrite);
  WaitFd(fd);
  return next(fd, data, size, offset);
}

ssize_t writev(int fd, const iovec* iov, int count) {
  QMX_NEXT(writev);
  WaitFd(fd);
  return next(fd, iov, count);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* f) {
  QMX_NEXT(fwrite);
  WaitFd(::fileno(f));
  return next(data, size, count, f);
}

int fflush(FILE* f) {
  QMX_NEXT(fflush);
  if (f != nullptr) WaitFd(::fileno(f));
  return next(f);
}

int fsync(int fd) {
  QMX_NEXT(fsync);
  WaitFd(fd);
  return next(fd);
}

int fdatasync(int fd) {
  QMX_NEXT(fdatasync);
  WaitFd(fd);
  return next(fd);
}

int ftruncate(int fd, off_t size) {
  QMX_NEXT(ftruncate);
  WaitFd(fd);
  return next(fd, size);
}

off_t lseek(int fd, off_t offset, int whence) {
  QMX_NEXT(lseek);
  WaitFd(fd);
  return next(fd, offset, whence);
}

int fstat(int fd, struct stat* st) {
  QMX_NEXT(fstat);
  WaitFd(fd);
  return next(fd, st);
}

int stat(const char* path, struct stat* st) {
  QMX_NEXT(stat);
  WaitPath(path);
  return next(path, st);
}

int lstat(const char* path, struct stat* st) {
  QMX_NEXT(lstat);
  WaitPath(path);
  return next(path, st);
}

int stat64(const char* path, struct stat64* st) {
  QMX_NEXT(stat64);
  WaitPath(path);
  return next(path, st);
}

int lstat64(const char* path, struct stat64* st) {
  QMX_NEXT(lstat64);
  WaitPath(path);
  return next(path, st);
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  QMX_NEXT(fstatat);
  WaitAt(dirfd, path);
  return next(dirfd, path, st, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  QMX_NEXT(fstatat64);
  WaitAt(dirfd, path);
  return next(dirfd, path, st, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* st) {
  QMX_NEXT(statx);
  WaitAt(dirfd, path);
  return next(dirfd, path, flags, mask, st);
}

int access(const char* path, int mode) {
  QMX_NEXT(access);
  WaitPath(path);
  return next(path, mode);
}

int faccessat(int dirfd, const char* path, int mode, int flags) {
  QMX_NEXT(faccessat);
  WaitAt(dirfd, path);
  return next(dirfd, path, mode, flags);
}

int mkdir(const char* path, mode_t mode) {
  QMX_NEXT(mkdir);
  WaitPath(path);
  return next(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  QMX_NEXT(mkdirat);
  WaitAt(dirfd, path);
  return next(dirfd, path, mode);
}

int rename(const char* from, const char* to) {
  QMX_NEXT(rename);
  WaitPath(from);
  WaitPath(to);
  return next(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  QMX_NEXT(renameat);
  WaitAt(fromfd, from);
  WaitAt(tofd, to);
  return next(fromfd, from, tofd, to);
}

int unlink(const char* path) {
  QMX_NEXT(unlink);
  WaitPath(path);
  return next(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  QMX_NEXT(unlinkat);
  WaitAt(dirfd, path);
  return next(dirfd, path, flags);
}

int remove(const char* path) {
  QMX_NEXT(remove);
  WaitPath(path);
  return next(path);
}

int rmdir(const char* path) {
  QMX_NEXT(rmdir);
  WaitPath(path);
  return next(path);
}

int truncate(const char* path, off_t size) {
  QMX_NEXT(truncate);
  WaitPath(path);
  return next(path, size);
}

DIR* opendir(const char* path) {
  QMX_NEXT(opendir);
  WaitPath(path);
  return next(path);
}

// A folder opened with openat and handed to fdopendir (std::filesystem's
// iterators) is closed here, not through close.
int closedir(DIR* d) {
  QMX_NEXT(closedir);
  DIR* dir = d;  // a copy the compiler does not take for nonnull
  if (dir != nullptr) Track(::dirfd(dir), false);
  return next(d);
}

char* realpath(const char* path, char* resolved) {
  QMX_NEXT(realpath);
  WaitPath(path);
  return next(path, resolved);
}

}  // extern "C"
