#!/usr/bin/python3
"""A published build configures only with a release key that the console's own key reader takes.

    published_build_key.py <cmake> <source dir>

The cases configure one build folder in turn (the compiler is looked at once), the accepted
key last; the real key is made here with minisign.
"""
import base64
import os
import subprocess
import sys
import tempfile

NO_KEY = "needs HALVENOR_RELEASE_PUBLIC_KEY"
NOT_A_KEY = "HALVENOR_RELEASE_PUBLIC_KEY is not a minisign public key"


def configure(cmake, source, folder, key):
    done = subprocess.run(
        [cmake, "-S", source, "-B", folder, "-G", "Ninja", "-DHALVENOR_WITH_UI=OFF", "-DHALVENOR_WITH_BENCH=OFF",
         "-DBUILD_TESTING=OFF", "-DHALVENOR_PUBLISHED_AT=2026-12-01T00:00:00Z",
         "-DHALVENOR_PUBLICATION_TIMESTAMP=1796083200", "-DHALVENOR_RELEASE_PUBLIC_KEY=" + key],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=240)
    # CMake wraps long messages; compare with the white space folded.
    return done.returncode, " ".join((done.stdout + done.stderr).split())


def main():
    cmake, source = sys.argv[1:3]
    failures = []
    with tempfile.TemporaryDirectory(prefix="halvenor-published-key.") as root:
        public, secret = os.path.join(root, "minisign.pub"), os.path.join(root, "minisign.key")
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(public, "rb") as f:
            key_file = f.read()
        cases = [
            ("no key", "", NO_KEY),
            ("not Base64", "not a key!", NOT_A_KEY),
            ("Base64 of a text that is not a key", base64.b64encode(b"not a key").decode(), NOT_A_KEY),
            ("the key line alone, without the file around it", key_file.splitlines()[1].decode(), NOT_A_KEY),
            ("a real key file", base64.b64encode(key_file).decode(), None),
        ]
        for name, key, refusal in cases:
            rc, output = configure(cmake, source, os.path.join(root, "build"), key)
            if refusal is None:
                passed = rc == 0
            else:
                passed = rc != 0 and refusal in output
            print(f"{'ok' if passed else 'FAIL'}: {name}: status {rc}", flush=True)
            if not passed:
                failures.append(name)
                print(output[-2000:])
    if failures:
        print(f"{len(failures)} failures: {failures}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
