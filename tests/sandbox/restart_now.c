/* Restarts the machine it runs on with reboot(RB_AUTOBOOT), as a device's
 * own restart request does: a service for the container tests.
 *
 *   restart_now [FILE]   waits until FILE exists first (at most a minute)
 *
 * Refuses unless it runs in a child PID namespace, where the kernel ends only
 * that namespace (its PID 1 killed by SIGHUP). Standard error goes to the
 * journal, each line with its priority prefix. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* The initial PID namespace of every Linux system has this inode. */
#define INITIAL_PID_NAMESPACE 0xEFFFFFFCu

int main(int argc, char** argv)
{
    struct stat namespace_file;
    if (stat("/proc/self/ns/pid", &namespace_file) != 0 || namespace_file.st_ino == INITIAL_PID_NAMESPACE) {
        fprintf(stderr, "<3>refusing to restart outside a child PID namespace\n");
        return 2;
    }
    if (argc > 1) {
        fprintf(stderr, "<5>restart waits for %s\n", argv[1]);
        const struct timespec pause = {0, 10 * 1000 * 1000};
        int waits = 6000;
        while (access(argv[1], F_OK) != 0) {
            if (--waits == 0) {
                fprintf(stderr, "<3>%s did not appear; no restart\n", argv[1]);
                return 1;
            }
            nanosleep(&pause, NULL);
        }
    }
    fprintf(stderr, "<5>restarting now\n");
    sync();
    reboot(RB_AUTOBOOT);
    fprintf(stderr, "<3>reboot: %s\n", strerror(errno));
    return 1;
}
