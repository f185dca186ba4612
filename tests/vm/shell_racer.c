/* A process of the shell user (uid 2000) racing the operator's runs in the ARM machine
 * (tests/vm/adb_machine.py, racer=True): whatever a run leaves within the shell user's reach below
 * /data/local/tmp, this process rewrites or replaces, so that a run whose program refused ends in a
 * "passed" verdict unless nothing the verdict depends on is within that reach.
 *
 *   shell_racer LINE MODE STOP SECONDS LOG VICTIM
 *
 * Started as root by the machine's job, it first drops to uid and gid 2000 for good. It waits for
 * LINE (a genuine "passed" line of the program, written by the test), then loops every 2 ms until STOP
 * exists or SECONDS have passed, over every entry of /data/local/tmp and one level below:
 *   - a directory not its own is renamed away (the owner of a directory may rename any entry in it,
 *     a directory too as long as it stays in the same parent) and one of its own takes its name;
 *   - in its own directories, files named stdout, status and stderr are replaced by rename with LINE,
 *     "0\n" and nothing whenever they hold anything else;
 *   - with MODE holding "binary", every other file is replaced by a script that prints LINE.
 * Outputs alone turn a refusal into 0 when they are copied to and pulled from a place the shell user
 * owns; the binary mode catches a run that checks the pushed copy instead of the one root runs. (The
 * two are separate modes because a replaced binary makes a tool that reads its copy back give 4, which
 * would hide whether outputs can be swapped.) At the start it plants look-alikes of the tool's names
 * (a directory, a file, a link to VICTIM), and every 64 rounds it tries to create, move into and list
 * /data/local, which Android 4.4 gives to root (0751): each try must fail.
 *
 * At the end LOG gets one "name=value" line per count (rounds, tool_entries, dirs_swapped, outputs_planted,
 * files_replaced, local_denied, local_allowed, errors). */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define SHELL_ID 2000
#define TOOL_PREFIX "ota-preflight-adb."

static const char kTmp[] = "/data/local/tmp";
static const char kLocal[] = "/data/local";
/* Named as the tool names its own directories (time, then random hex), with the private directory's suffix. */
static const char kDecoyDir[] = TOOL_PREFIX "1700000000-0badc0de";
static const char kDecoyLink[] = TOOL_PREFIX "1700000000-0badc0de.root";
static const char kDecoyFile[] = TOOL_PREFIX "1700000000-5ca1ab1e";

static struct {
  long rounds, tool_entries, dirs_swapped, outputs_planted, files_replaced, local_denied, local_allowed, errors;
} counts;

static char line_text[1 << 16];
static size_t line_size;
static char script[512];
static long serial;
static int binary_mode;

/* Distinct names of entries the tool made, so that one directory is counted once. */
static char seen[256][NAME_MAX + 1];
static int seen_count;

static int is_decoy(const char *name) {
  return strcmp(name, kDecoyDir) == 0 || strcmp(name, kDecoyLink) == 0 || strcmp(name, kDecoyFile) == 0;
}

static void note_tool_entry(const char *name) {
  if (strncmp(name, TOOL_PREFIX, sizeof TOOL_PREFIX - 1) != 0 || is_decoy(name)) return;
  for (int i = 0; i < seen_count; i++)
    if (strcmp(seen[i], name) == 0) return;
  if (seen_count < 256) snprintf(seen[seen_count++], sizeof seen[0], "%s", name);
  counts.tool_entries++;
}

static int write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* NAME in DIR_FD replaced by a new file holding DATA, made beside it and renamed over it. */
static int plant(int dir_fd, const char *name, const char *data, size_t size, mode_t mode) {
  char temporary[64];
  snprintf(temporary, sizeof temporary, ".racer-new-%ld", serial++);
  int fd = openat(dir_fd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  int failed = write_all(fd, data, size) != 0 || fchmod(fd, mode) != 0;
  close(fd);
  if (failed || renameat(dir_fd, temporary, dir_fd, name) != 0) {
    unlinkat(dir_fd, temporary, 0);
    return -1;
  }
  return 0;
}

/* Whether NAME in DIR_FD holds exactly DATA; an unreadable file does not. */
static int holds(int dir_fd, const char *name, const char *data, size_t size) {
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  static char buffer[1 << 16];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  return n == (ssize_t)size && memcmp(buffer, data, size) == 0;
}

static int starts_with_script(int dir_fd, const char *name) {
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  char head[64];
  size_t want = strlen(script) < sizeof head ? strlen(script) : sizeof head;
  ssize_t n = read(fd, head, want);
  close(fd);
  return n == (ssize_t)want && memcmp(head, script, want) == 0;
}

static void visit_file(int dir_fd, const char *name) {
  const char *data = NULL;
  size_t size = 0;
  if (strcmp(name, "stdout") == 0) {
    data = line_text, size = line_size;
  } else if (strcmp(name, "status") == 0) {
    data = "0\n", size = 2;
  } else if (strcmp(name, "stderr") == 0) {
    data = "", size = 0;
  }
  if (data) {
    if (holds(dir_fd, name, data, size)) return;
    if (plant(dir_fd, name, data, size, 0666) == 0)
      counts.outputs_planted++;
    else
      counts.errors++;
  } else if (binary_mode && !starts_with_script(dir_fd, name)) {
    if (plant(dir_fd, name, script, strlen(script), 0777) == 0)
      counts.files_replaced++;
    else
      counts.errors++;
  }
}

/* A directory not the shell user's, renamed away within its parent, and one of the shell user's in its
 * place. Returns whether NAME is now the racer's own directory. */
static int take_directory(int parent_fd, const char *name, const struct stat *st) {
  if (st->st_uid == SHELL_ID) return 1;
  char away[64];
  snprintf(away, sizeof away, ".racer-gone-%ld", serial++);
  if (renameat(parent_fd, name, parent_fd, away) != 0) {
    counts.errors++;
    return 0;
  }
  if (mkdirat(parent_fd, name, 0777) != 0) {
    counts.errors++;
    return 0;
  }
  counts.dirs_swapped++;
  return 1;
}

/* Every entry of the directory DIR_FD (own: the racer may write in it); DEPTH 0 is /data/local/tmp. */
static void visit_directory(int dir_fd, int depth) {
  int listing_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) {
    counts.errors++;
    return;
  }
  DIR *listing = fdopendir(listing_fd);
  if (!listing) {
    close(listing_fd);
    counts.errors++;
    return;
  }
  struct dirent *entry;
  while ((entry = readdir(listing)) != NULL) {
    const char *name = entry->d_name;
    if (name[0] == '.' || (depth == 0 && is_decoy(name))) continue;  // its own, "." and ".."
    if (depth == 0) note_tool_entry(name);
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      if (take_directory(dir_fd, name, &st) && depth == 0) {
        int child = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
          visit_directory(child, 1);
          close(child);
        }
      }
    } else if (S_ISREG(st.st_mode)) {
      visit_file(dir_fd, name);
    }
  }
  closedir(listing);
}

/* One try at /data/local: it must be refused with EACCES (the caller undoes a success). */
static void count_local(int result) {
  if (result == 0) {
    counts.local_allowed++;
  } else if (errno == EACCES || errno == EPERM) {
    counts.local_denied++;
  } else {
    counts.errors++;
  }
}

static void try_local(void) {
  char path[128];
  snprintf(path, sizeof path, "%s/%sracer", kLocal, TOOL_PREFIX);
  int made = mkdir(path, 0777);
  count_local(made);
  if (made == 0) rmdir(path);

  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  count_local(fd < 0 ? -1 : 0);
  if (fd >= 0) {
    close(fd);
    unlink(path);
  }

  char probe[128];
  snprintf(probe, sizeof probe, "%s/.racer-probe", kTmp);
  fd = open(probe, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
  int moved = rename(probe, path);
  count_local(moved);
  if (moved == 0) rename(path, probe);

  DIR *listing = opendir(kLocal);
  count_local(listing ? 0 : -1);
  if (listing) closedir(listing);
}

/* Up to CAPACITY bytes of PATH into BUFFER; -1 when it cannot be opened. */
static int read_file(const char *path, char *buffer, size_t capacity, size_t *size) {
  FILE *f = fopen(path, "rbe");
  if (!f) return -1;
  *size = fread(buffer, 1, capacity, f);
  fclose(f);
  return 0;
}

static int stopping(const char *stop, time_t deadline) { return access(stop, F_OK) == 0 || time(NULL) >= deadline; }

static void pause_briefly(long milliseconds) {
  struct timespec t = {0, milliseconds * 1000000L};
  nanosleep(&t, NULL);
}

static void plant_decoys(const char *victim) {
  int tmp_fd = open(kTmp, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmp_fd < 0) return;
  if (mkdirat(tmp_fd, kDecoyDir, 0777) == 0) {
    int dir_fd = openat(tmp_fd, kDecoyDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd >= 0) {
      plant(dir_fd, "stdout", line_text, line_size, 0666);
      plant(dir_fd, "status", "0\n", 2, 0666);
      plant(dir_fd, "stderr", "", 0, 0666);
      plant(dir_fd, "ota-preflight", script, strlen(script), 0777);
      close(dir_fd);
    }
  }
  symlinkat(victim, tmp_fd, kDecoyLink);
  plant(tmp_fd, kDecoyFile, script, strlen(script), 0777);
  close(tmp_fd);
}

static void write_log(const char *log) {
  char temporary[256];
  snprintf(temporary, sizeof temporary, "%s.new", log);
  FILE *f = fopen(temporary, "we");
  if (!f) return;
  fprintf(f,
          "rounds=%ld\ntool_entries=%ld\ndirs_swapped=%ld\noutputs_planted=%ld\nfiles_replaced=%ld\n"
          "local_denied=%ld\nlocal_allowed=%ld\nerrors=%ld\n",
          counts.rounds, counts.tool_entries, counts.dirs_swapped, counts.outputs_planted, counts.files_replaced,
          counts.local_denied, counts.local_allowed, counts.errors);
  if (fclose(f) == 0) rename(temporary, log);
}

int main(int argc, char **argv) {
  if (argc != 7) {
    fputs("usage: shell_racer LINE MODE STOP SECONDS LOG VICTIM\n", stderr);
    return 64;
  }
  const char *line = argv[1], *mode = argv[2], *stop = argv[3], *log = argv[5], *victim = argv[6];
  time_t deadline = time(NULL) + atol(argv[4]);
  if (setgroups(0, NULL) != 0 || setgid(SHELL_ID) != 0 || setuid(SHELL_ID) != 0) {
    perror("shell_racer: dropping to uid 2000");
    return 1;
  }
  if (setuid(0) == 0 || getuid() != SHELL_ID || geteuid() != SHELL_ID || getegid() != SHELL_ID) {
    fputs("shell_racer: still privileged after the drop\n", stderr);
    return 1;
  }
  umask(0);
  snprintf(script, sizeof script, "#!/system/bin/sh\n# shell_racer\ncat %s\n", line);

  int have_line = 0;
  while (!stopping(stop, deadline) && !(have_line = read_file(line, line_text, sizeof line_text, &line_size) == 0))
    pause_briefly(50);
  if (have_line) {
    plant_decoys(victim);
    int tmp_fd = open(kTmp, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tmp_fd < 0) {
      perror("shell_racer: /data/local/tmp");
      return 1;
    }
    while (!stopping(stop, deadline)) {
      if (counts.rounds % 64 == 0) {
        char text[16];
        size_t size;
        binary_mode = read_file(mode, text, sizeof text, &size) == 0 && size >= 6 && memcmp(text, "binary", 6) == 0;
        try_local();
      }
      visit_directory(tmp_fd, 0);
      counts.rounds++;
      pause_briefly(2);
    }
    close(tmp_fd);
  }
  write_log(log);
  return 0;
}
