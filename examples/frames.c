/* Every stream's codec and frame count, through the front door alone:
 *   cc frames.c $(pkg-config --cflags --libs keloff) && ./a.out song.flac */
#include <keloff.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    int32_t err = KELOFF_E_ARG;
    keloff_file *f = argc > 1 ? keloff_open(argv[1], &err) : NULL;
    if (!f) return fprintf(stderr, "%s\n", keloff_strerror(err)), 1;
    keloff_info info;
    keloff_get_info(f, &info);
    for (uint32_t i = 0; i < info.stream_count; ++i) {
        keloff_stream s;
        keloff_stream_info(f, i, &s);
        uint32_t cap = s.max_frame_size ? s.max_frame_size : 4096;
        uint8_t *buf = malloc(cap);
        keloff_frame fr;
        unsigned long frames = 0, bytes = 0;
        int32_t rc;
        while ((rc = keloff_read(f, i, buf, cap, &fr)) != KELOFF_END) {
            if (rc == KELOFF_E_SMALL_BUFFER) { /* the frame stays next: grow and read it again */
                buf = realloc(buf, cap = fr.size);
                continue;
            }
            if (rc != KELOFF_OK) return fprintf(stderr, "%s\n", keloff_strerror(rc)), 1;
            frames++, bytes += fr.size;
        }
        printf("stream %u: %s, %lu frames, %lu bytes\n", i, keloff_codec_name(s.codec), frames, bytes);
        free(buf);
    }
    keloff_close(f);
    return 0;
}
