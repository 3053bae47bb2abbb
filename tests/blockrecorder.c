/* A helper of the block-level crash-state check (blockstates.py): a FUSE file system of two files
 * that logs, in the order they arrive, what a file system above a loop device sends its disk.
 *
 *   blockrecorder IMAGE LOG MOUNTPOINT [FUSE options]
 *
 * MOUNTPOINT/image is IMAGE, read and written through. A loop device attached to it with
 * --direct-io=on turns each block write of the file system above into a write here and each cache
 * flush into an fsync, in order: the daemon runs single-threaded (-s), without a write-back cache
 * and with direct_io, so nothing waits in a page cache between the loop device and the log.
 * MOUNTPOINT/mark takes labels: each write of it is logged as a marker at that point of the
 * sequence (the harness writes one when a program reports success).
 *
 * LOG, little-endian: "BLKREC1\n", then records
 *   'W' u64 offset, u32 length, the bytes     a write of the image
 *   'F'                                       an fsync or fdatasync of the image (a cache flush)
 *   'M' u32 length, the label                 a write of mark
 */

#define FUSE_USE_VERSION 35
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int image = -1;
static FILE *logfile;

static void put(const void *data, size_t size)
{
    if (size && fwrite(data, 1, size, logfile) != size) {
        perror("blockrecorder: log");
        exit(1);
    }
}

static void put_u32(uint32_t v)
{
    unsigned char b[4] = {v, v >> 8, v >> 16, v >> 24};
    put(b, 4);
}

static void put_u64(uint64_t v)
{
    put_u32((uint32_t)v);
    put_u32((uint32_t)(v >> 32));
}

static int is_image(const char *path) { return strcmp(path, "/image") == 0; }
static int is_mark(const char *path) { return strcmp(path, "/mark") == 0; }

static void *init(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    /* Every write of the loop device reaches the daemon as it is made, never gathered later. */
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    return NULL;
}

static int getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (is_image(path)) {
        struct stat real;
        if (fstat(image, &real) != 0)
            return -errno;
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = real.st_size;
        st->st_blksize = 4096;
        st->st_blocks = real.st_blocks;
        return 0;
    }
    if (is_mark(path)) {
        st->st_mode = S_IFREG | 0200;
        st->st_nlink = 1;
        return 0;
    }
    return -ENOENT;
}

static int readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info *fi,
                   enum fuse_readdir_flags flags)
{
    (void)off, (void)fi, (void)flags;
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, "image", NULL, 0, 0);
    fill(buf, "mark", NULL, 0, 0);
    return 0;
}

static int open_(const char *path, struct fuse_file_info *fi)
{
    if (!is_image(path) && !is_mark(path))
        return -ENOENT;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

static int truncate_(const char *path, off_t size, struct fuse_file_info *fi)
{
    (void)fi;
    if (is_mark(path))
        return 0;
    /* The image keeps its size: a disk does not grow. */
    return is_image(path) && size == lseek(image, 0, SEEK_END) ? 0 : -EPERM;
}

static int read_(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    (void)fi;
    if (!is_image(path))
        return 0;
    ssize_t n = pread(image, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int write_(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    (void)fi;
    if (is_mark(path)) {
        put("M", 1);
        put_u32((uint32_t)size);
        put(buf, size);
        fflush(logfile);
        return (int)size;
    }
    ssize_t n = pwrite(image, buf, size, offset);
    if (n < 0)
        return -errno;
    put("W", 1);
    put_u64((uint64_t)offset);
    put_u32((uint32_t)n);
    put(buf, (size_t)n);
    return (int)n;
}

static int fsync_(const char *path, int datasync, struct fuse_file_info *fi)
{
    (void)datasync, (void)fi;
    if (is_image(path)) {
        put("F", 1);
        fflush(logfile);
    }
    return 0;
}

static void destroy(void *data)
{
    (void)data;
    fflush(logfile);
    fsync(fileno(logfile));
}

static const struct fuse_operations operations = {
    .init = init,
    .getattr = getattr,
    .readdir = readdir,
    .open = open_,
    .truncate = truncate_,
    .read = read_,
    .write = write_,
    .fsync = fsync_,
    .destroy = destroy,
};

int main(int argc, char *argv[])
{
    if (argc < 4) {
        fprintf(stderr, "usage: blockrecorder IMAGE LOG MOUNTPOINT [FUSE options]\n");
        return 2;
    }
    image = open(argv[1], O_RDWR | O_CLOEXEC);
    if (image < 0) {
        perror(argv[1]);
        return 1;
    }
    logfile = fopen(argv[2], "wbe");
    if (!logfile) {
        perror(argv[2]);
        return 1;
    }
    setvbuf(logfile, NULL, _IOFBF, 1 << 20);
    put("BLKREC1\n", 8);
    /* Single-threaded and in the foreground: requests are served, and logged, one at a time. */
    char *args[64];
    int n = 0;
    args[n++] = argv[0];
    args[n++] = "-s";
    args[n++] = "-f";
    args[n++] = argv[3];
    for (int i = 4; i < argc && n < 63; ++i)
        args[n++] = argv[i];
    args[n] = NULL;
    int result = fuse_main(n, args, &operations, NULL);
    fflush(logfile);
    return result;
}
