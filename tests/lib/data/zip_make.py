# Makes the zip archive the zip reader's tests extract with Python's zipfile: stored and deflate
# entries, folders (one written with backslashes), a symbolic link, an executable and a set-user
# file, and an empty file. Usage: zip_make.py <archive>
import sys
import zipfile


def add(z, name, data, mode, method=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name)
    info.compress_type = method
    info.external_attr = mode << 16
    info.create_system = 3
    z.writestr(info, data)


with zipfile.ZipFile(sys.argv[1], "w") as z:
    add(z, "docs/", b"", 0o40755, zipfile.ZIP_STORED)
    add(z, "docs/readme.txt", b"read me\n" * 100, 0o100644)
    add(z, "bin/run.sh", b"#!/bin/sh\necho hi\n", 0o100755, zipfile.ZIP_STORED)
    add(z, "bin/setuid", b"x", 0o104755)
    add(z, "bin/readme", b"../docs/readme.txt", 0o120777, zipfile.ZIP_STORED)
    add(z, "win\\dir\\", b"", 0o40755, zipfile.ZIP_STORED)
    add(z, "empty.txt", b"", 0o100644)
