#!/bin/sh
# Writes sample.var, a variable file made up for zarvik's examples and tests:
# a 10-byte lead-in of our own, the folder "main", a description, and a short
# tail that holds CR, LF, ^Z and NUL bytes.
set -eu
cd "$(dirname "$0")"
{
    printf 'ZVK-SAMPLE'                                   # lead-in, 10 bytes
    printf 'main\0\0\0\0'                                 # folder field, 8 bytes
    printf 'A sample variable made up for zarvik\0\0\0\0' # description field, 40 bytes
    printf '\001\002\0\0\003x^2+3*x-1\r\n\032\0\377 end of sample\n'
} >sample.var
