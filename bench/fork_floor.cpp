// The floor the engine benchmark compares with: a program as small as it gets
// (plain libc, no project library) that forks N children, each of which sends
// one record to the parent over a datagram socket pair and ends; the parent
// reads the N records and reaps the children. Prints the seconds from the
// first fork to the last reap. Usage: fork_floor N
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 500;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return 2;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) {
      char record[96];
      int len = snprintf(record, sizeof record, "[true, null, \"D%d\", {}]", i);
      if (send(sv[1], record, (size_t)len, 0) < 0) _exit(1);
      _exit(0);
    }
  }
  char buf[256];
  for (int i = 0; i < n; ++i)
    if (recv(sv[0], buf, sizeof buf, 0) < 0) return 4;
  for (int i = 0; i < n; ++i) wait(NULL);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  printf("%.6f\n", (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
  return 0;
}
