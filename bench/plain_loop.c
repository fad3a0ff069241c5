/* The same rewrite as zarvik, done the plain way for comparison: fgetc and
 * fputc per byte, two passes, no checks at all. Not part of the tool. */
#include <stdio.h>
#include <string.h>

int main(int argc, char* argv[])
{
    if (argc < 4) {
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    FILE* out = fopen(argv[2], "wb");
    long long size = 0;
    while (fgetc(in) != EOF) {
        ++size;
    }
    rewind(in);
    char folder[8] = {0};
    strncpy(folder, argv[3], sizeof folder);
    for (int i = 0; i < 10; ++i) {
        fputc(fgetc(in), out);
    }
    for (int i = 0; i < 8; ++i) {
        fgetc(in);
        fputc(folder[i], out);
    }
    for (long long i = 18; i < size; ++i) {
        fputc(fgetc(in), out);
    }
    fclose(in);
    fclose(out);
    return 0;
}
