/* The yardstick for zarvik's speed: the same job with the same guarantees
 * in plain C, built as a static program. It counts the input by reading it
 * through, reads it again while writing an unnamed file in the output's
 * folder, flushes that file to the disk and gives it the output's name.
 * No checks of names, no messages: only what the job costs.
 *
 *   yardstick infile outfile foldername [nosync]
 *
 * With "nosync" it skips the flush, to show what the flush costs.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Page-aligned, as the system copies to and from such memory fastest. */
static _Alignas(4096) char block[128 * 1024];

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5)
        return 2;
    int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return 1;
    long long size = 0;
    for (ssize_t n; (n = read(in, block, sizeof block)) != 0; size += n)
        if (n < 0)
            return 1;
    if (size < 58 || lseek(in, 0, SEEK_SET) != 0)
        return 1;

    char folder[4096] = ".";
    const char *slash = strrchr(argv[2], '/');
    if (slash) {
        snprintf(folder, sizeof folder, "%.*s", (int)(slash - argv[2]), argv[2]);
    }
    int out = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (out < 0)
        return 1;
    for (long long left = size; left > 0;) {
        ssize_t n = read(in, block, sizeof block);
        if (n <= 0)
            return 1;
        if (left == size) {
            memset(block + 10, 0, 8);
            memcpy(block + 10, argv[3], strnlen(argv[3], 8));
        }
        if (write(out, block, (size_t)n) != n)
            return 1;
        left -= n;
    }
    if (argc == 4 && fsync(out) != 0)
        return 1;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", out);
    if (linkat(AT_FDCWD, path, AT_FDCWD, argv[2], AT_SYMLINK_FOLLOW) != 0) {
        char temp[4200];
        snprintf(temp, sizeof temp, "%s/.yardstick-%d", folder, (int)getpid());
        if (linkat(AT_FDCWD, path, AT_FDCWD, temp, AT_SYMLINK_FOLLOW) != 0 || rename(temp, argv[2]) != 0)
            return 1;
    }
    return close(out) != 0 || close(in) != 0;
}
