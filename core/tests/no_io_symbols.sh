#!/bin/sh
# Fails when a static library calls anything that does I/O, ends the process
# or writes to the console: the pure libraries (core, wire, verify) decode
# bytes they are handed and report errors as values, so none of these may
# appear among their undefined symbols.
#   no_io_symbols.sh NM LIBRARY
set -eu
nm_tool=$1
library=$2

forbidden='
open open64 openat openat64 creat close read pread pread64 readv write pwrite pwrite64 writev
fsync fdatasync lseek lseek64 stat stat64 fstat fstat64 mmap mmap64 munmap unlink rename mkdir
socket connect accept accept4 bind listen send sendto sendmsg recv recvfrom recvmsg poll epoll_wait
fopen fopen64 fdopen freopen fclose fread fwrite fflush fgets fputs fputc puts putchar getchar
printf fprintf vprintf vfprintf dprintf perror syslog
abort exit _exit _Exit quick_exit getenv
std::cout std::cerr std::clog std::cin
std::basic_ofstream std::basic_ifstream std::basic_fstream std::basic_filebuf
'

undefined=$("$nm_tool" -u -C "$library" | awk 'NF >= 2 { $1 = ""; sub(/^ /, ""); print }' | sort -u)
found=0
for name in $forbidden; do
  # Plain C functions match whole names; C++ names match as a prefix of the
  # demangled symbol (a member of std::basic_ofstream, std::cout itself).
  case $name in
    std::*) hits=$(printf '%s\n' "$undefined" | grep -F -- "$name" || true) ;;
    *) hits=$(printf '%s\n' "$undefined" | grep -x -F -- "$name" || true) ;;
  esac
  if [ -n "$hits" ]; then
    printf '%s: uses %s\n' "$library" "$hits"
    found=1
  fi
done
exit $found
