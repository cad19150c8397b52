// A preloaded library for the crash-point sweep: it counts the file-changing
// calls a process makes below chosen folders and kills the process just before
// the N-th, so that a sweep over N = 1, 2, ... stops an operation at every one
// of its steps in turn.
//
// The platform layer is the program's one door to the operating system, but the
// standard library's std::filesystem calls (and glibc helpers like remove or
// mkstemp) go around it; a library preloaded in front of libc sees both.
//
// Environment (read once, at the first call that may count):
//   VK_KILL_ROOTS  folders, ':'-separated; only calls on paths below them count
//   VK_KILL_AT     N > 0: SIGKILL just before the N-th counted call;
//                  0: only count
//   VK_KILL_LOG    a file that gets one line per counted call ("<n> <call> <path>")
//                  and, at vk_kill_disarm, a last line "total <n>"
// Counting starts when the process calls vk_kill_arm() (found with dlsym, so
// set-up work before the operation is not counted) and stops at
// vk_kill_disarm().
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define MAX_ROOTS 8

static char roots[MAX_ROOTS][PATH_MAX];
static int root_count;
static long kill_at;
static int log_fd = -1;
static atomic_int armed;
static atomic_long counted;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static pthread_mutex_t log_mu = PTHREAD_MUTEX_INITIALIZER;

static void* real(const char* name) {
  return dlsym(RTLD_NEXT, name);
}

static void setup(void) {
  const char* r = getenv("VK_KILL_ROOTS");
  if (r != NULL) {
    const char* p = r;
    while (*p != '\0' && root_count < MAX_ROOTS) {
      const char* end = strchr(p, ':');
      size_t len = end ? (size_t)(end - p) : strlen(p);
      while (len > 1 && p[len - 1] == '/') --len;
      if (len > 0 && len < PATH_MAX) {
        memcpy(roots[root_count], p, len);
        roots[root_count][len] = '\0';
        ++root_count;
      }
      if (end == NULL) break;
      p = end + 1;
    }
  }
  const char* at = getenv("VK_KILL_AT");
  kill_at = at ? strtol(at, NULL, 10) : 0;
  const char* log = getenv("VK_KILL_LOG");
  if (log != NULL && *log != '\0') {
    int (*open_fn)(const char*, int, ...) = real("open");
    log_fd = open_fn(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
}

static void log_line(const char* text) {
  if (log_fd < 0) return;
  pthread_mutex_lock(&log_mu);
  size_t len = strlen(text);
  const char* p = text;
  while (len > 0) {
    ssize_t n = write(log_fd, p, len);
    if (n <= 0) break;
    p += n;
    len -= (size_t)n;
  }
  pthread_mutex_unlock(&log_mu);
}

// The absolute form of `path` taken relative to `dirfd` (lexically; the file
// need not exist). False when it cannot be made.
static int absolute(int dirfd, const char* path, char* out) {
  if (path == NULL) return 0;
  if (path[0] == '/') {
    if (strlen(path) >= PATH_MAX) return 0;
    strcpy(out, path);
    return 1;
  }
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) return 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    if (n <= 0) return 0;
    base[n] = '\0';
  }
  const size_t b = strlen(base), p = strlen(path);
  if (b + 1 + p >= PATH_MAX) return 0;
  memcpy(out, base, b);
  out[b] = '/';
  memcpy(out + b + 1, path, p + 1);
  return 1;
}

static int below_roots(const char* abs) {
  for (int i = 0; i < root_count; ++i) {
    size_t len = strlen(roots[i]);
    if (strncmp(abs, roots[i], len) == 0 && (abs[len] == '/' || abs[len] == '\0')) return 1;
  }
  return 0;
}

// Called before each file-changing call on one or two paths (a rename's source
// and target): counts it when armed and either path lies below the roots, and
// kills the process when it is the chosen one.
static void step2(const char* call, int fd1, const char* path1, int fd2, const char* path2) {
  pthread_once(&once, setup);
  if (!atomic_load(&armed)) return;
  char a1[PATH_MAX] = "", a2[PATH_MAX] = "";
  const int in1 = absolute(fd1, path1, a1) && below_roots(a1);
  const int in2 = path2 != NULL && absolute(fd2, path2, a2) && below_roots(a2);
  if (!in1 && !in2) return;
  const long n = atomic_fetch_add(&counted, 1) + 1;
  if (log_fd >= 0) {
    char line[2 * PATH_MAX + 64];
    if (path2 != NULL)
      snprintf(line, sizeof line, "%ld %s %s -> %s\n", n, call, path1 ? a1 : "?", a2);
    else
      snprintf(line, sizeof line, "%ld %s %s\n", n, call, a1);
    log_line(line);
  }
  if (kill_at > 0 && n == kill_at) {
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
}

static void step(const char* call, int dirfd, const char* path) {
  step2(call, dirfd, path, AT_FDCWD, NULL);
}

static int writes(int flags) {
  return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_ACCMODE) != O_RDONLY;
}

void vk_kill_arm(void) {
  pthread_once(&once, setup);
  atomic_store(&counted, 0);
  atomic_store(&armed, 1);
}

long vk_kill_disarm(void) {
  pthread_once(&once, setup);
  atomic_store(&armed, 0);
  const long total = atomic_load(&counted);
  char line[64];
  snprintf(line, sizeof line, "total %ld\n", total);
  log_line(line);
  return total;
}

// ---- the calls

#define MODE_ARG(flags)                    \
  mode_t mode = 0;                         \
  if ((flags) & (O_CREAT | __O_TMPFILE)) { \
    va_list ap;                            \
    va_start(ap, flags);                   \
    mode = (mode_t)va_arg(ap, int);        \
    va_end(ap);                            \
  }

#define OPEN_LIKE(name)                             \
  int name(const char* path, int flags, ...) {      \
    MODE_ARG(flags)                                 \
    if (writes(flags)) step(#name, AT_FDCWD, path); \
    int (*fn)(const char*, int, ...) = real(#name); \
    return fn(path, flags, mode);                   \
  }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                 \
  int name(int dirfd, const char* path, int flags, ...) { \
    MODE_ARG(flags)                                       \
    if (writes(flags)) step(#name, dirfd, path);          \
    int (*fn)(int, const char*, int, ...) = real(#name);  \
    return fn(dirfd, path, flags, mode);                  \
  }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

// The fortified forms the compiler calls for open with non-constant flags.
int __open_2(const char* path, int flags) {
  if (writes(flags)) step("open", AT_FDCWD, path);
  int (*fn)(const char*, int) = real("__open_2");
  return fn(path, flags);
}
int __open64_2(const char* path, int flags) {
  if (writes(flags)) step("open", AT_FDCWD, path);
  int (*fn)(const char*, int) = real("__open64_2");
  return fn(path, flags);
}
int __openat_2(int dirfd, const char* path, int flags) {
  if (writes(flags)) step("openat", dirfd, path);
  int (*fn)(int, const char*, int) = real("__openat_2");
  return fn(dirfd, path, flags);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  if (writes(flags)) step("openat", dirfd, path);
  int (*fn)(int, const char*, int) = real("__openat64_2");
  return fn(dirfd, path, flags);
}

int creat(const char* path, mode_t mode) {
  step("creat", AT_FDCWD, path);
  int (*fn)(const char*, mode_t) = real("creat");
  return fn(path, mode);
}
int creat64(const char* path, mode_t mode) {
  step("creat", AT_FDCWD, path);
  int (*fn)(const char*, mode_t) = real("creat64");
  return fn(path, mode);
}

static int fopen_writes(const char* mode) {
  return mode != NULL && (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+'));
}
FILE* fopen(const char* path, const char* mode) {
  if (fopen_writes(mode)) step("fopen", AT_FDCWD, path);
  FILE* (*fn)(const char*, const char*) = real("fopen");
  return fn(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
  if (fopen_writes(mode)) step("fopen", AT_FDCWD, path);
  FILE* (*fn)(const char*, const char*) = real("fopen64");
  return fn(path, mode);
}

int rename(const char* from, const char* to) {
  step2("rename", AT_FDCWD, from, AT_FDCWD, to);
  int (*fn)(const char*, const char*) = real("rename");
  return fn(from, to);
}
int renameat(int fromfd, const char* from, int tofd, const char* to) {
  step2("renameat", fromfd, from, tofd, to);
  int (*fn)(int, const char*, int, const char*) = real("renameat");
  return fn(fromfd, from, tofd, to);
}
int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  step2("renameat2", fromfd, from, tofd, to);
  int (*fn)(int, const char*, int, const char*, unsigned) = real("renameat2");
  return fn(fromfd, from, tofd, to, flags);
}

int link(const char* from, const char* to) {
  step2("link", AT_FDCWD, from, AT_FDCWD, to);
  int (*fn)(const char*, const char*) = real("link");
  return fn(from, to);
}
int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  step2("linkat", fromfd, from, tofd, to);
  int (*fn)(int, const char*, int, const char*, int) = real("linkat");
  return fn(fromfd, from, tofd, to, flags);
}
int symlink(const char* target, const char* path) {
  step("symlink", AT_FDCWD, path);
  int (*fn)(const char*, const char*) = real("symlink");
  return fn(target, path);
}
int symlinkat(const char* target, int dirfd, const char* path) {
  step("symlinkat", dirfd, path);
  int (*fn)(const char*, int, const char*) = real("symlinkat");
  return fn(target, dirfd, path);
}

int unlink(const char* path) {
  step("unlink", AT_FDCWD, path);
  int (*fn)(const char*) = real("unlink");
  return fn(path);
}
int unlinkat(int dirfd, const char* path, int flags) {
  step("unlinkat", dirfd, path);
  int (*fn)(int, const char*, int) = real("unlinkat");
  return fn(dirfd, path, flags);
}
int rmdir(const char* path) {
  step("rmdir", AT_FDCWD, path);
  int (*fn)(const char*) = real("rmdir");
  return fn(path);
}
// glibc's remove reaches unlink and rmdir inside libc, where no preload sees them.
int remove(const char* path) {
  step("remove", AT_FDCWD, path);
  int (*fn)(const char*) = real("remove");
  return fn(path);
}

int mkdir(const char* path, mode_t mode) {
  step("mkdir", AT_FDCWD, path);
  int (*fn)(const char*, mode_t) = real("mkdir");
  return fn(path, mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  step("mkdirat", dirfd, path);
  int (*fn)(int, const char*, mode_t) = real("mkdirat");
  return fn(dirfd, path, mode);
}
// mkstemp and mkdtemp create inside libc as well.
int mkstemp(char* templ) {
  step("mkstemp", AT_FDCWD, templ);
  int (*fn)(char*) = real("mkstemp");
  return fn(templ);
}
int mkstemp64(char* templ) {
  step("mkstemp", AT_FDCWD, templ);
  int (*fn)(char*) = real("mkstemp64");
  return fn(templ);
}
int mkostemp(char* templ, int flags) {
  step("mkostemp", AT_FDCWD, templ);
  int (*fn)(char*, int) = real("mkostemp");
  return fn(templ, flags);
}
char* mkdtemp(char* templ) {
  step("mkdtemp", AT_FDCWD, templ);
  char* (*fn)(char*) = real("mkdtemp");
  return fn(templ);
}

int truncate(const char* path, off_t length) {
  step("truncate", AT_FDCWD, path);
  int (*fn)(const char*, off_t) = real("truncate");
  return fn(path, length);
}

// The no-replace rename where the C library has no wrapper is made through
// syscall(); that one is watched too.
long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_renameat2)
    step2("renameat2", (int)a[0], (const char*)a[1], (int)a[2], (const char*)a[3]);
  long (*fn)(long, ...) = real("syscall");
  return fn(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
