/* e2e-reader NODE: a user who can only read the device node, sitting on its lock.
 *
 * Opens NODE read-only (as root, before giving root up), becomes nobody (65534:65534, no
 * groups), then takes an exclusive flock on the node, prints "locked" and waits until killed.
 * The node's mode (0644 hidraw, 0664 usbfs) lets nobody read it, not write it: such a lock
 * must neither make an open by root fail nor make it wait. Exit 1 when a step fails. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: e2e-reader NODE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    if (setgroups(0, NULL) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
        perror("becoming nobody");
        return 1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        perror("flock");
        return 1;
    }
    printf("locked\n");
    fflush(stdout);
    for (;;)
        pause();
}
