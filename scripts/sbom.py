#!/usr/bin/env python3
"""What a built provider is made of, from the build's own records and dpkg's data.

The provider's link writes every file it read (terraform-provider-valtorra.inputs.d in the
build directory, the linker's --dependency-file): our objects and archives, the archives of
Debian's packages, the start files and the C library, and the libcurl of
scripts/build-curl.sh. Each of Debian's files is mapped to its binary package (`dpkg -S`),
then to its source package and version (`dpkg-query`); libcurl to the Debian source package
build-curl.sh built it from, with the options it recorded; the compiler (CMAKE_CXX_COMPILER of
the build's cache) to its package likewise.

    sbom.py spdx BUILD_DIR OUT --version V --platform P --zip ZIP [--created EPOCH]
        writes the SPDX 2.3 document (JSON) of the provider packed in ZIP
    sbom.py check-updates BUILD_DIR...
        whether each linked package is at the version apt offers (`apt-cache policy`:
        Installed against Candidate); names those that are not and exits 1.
        VALTORRA_APT_CACHE replaces the apt-cache command.

Python 3 standard library only.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import urllib.parse

NAME = "terraform-provider-valtorra"
INPUTS = NAME + ".inputs.d"


class Fail(Exception):
    pass


def run(args):
    r = subprocess.run(args, capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"))
    return r.returncode, r.stdout, r.stderr


def cache_value(build, key):
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                m = re.match(r"^%s:[A-Z]*=(.*)$" % re.escape(key), line.rstrip("\n"))
                if m:
                    return m.group(1)
    except OSError:
        pass
    return ""


def compiler_of(build):
    """The C++ compiler of the build, as its compile commands name it (a cross build's toolchain
    file sets it outside the cache)."""
    try:
        with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
            for entry in json.load(f):
                words = shlex.split(entry.get("command", ""))
                if words:
                    return words[0]
    except (OSError, ValueError):
        pass
    return cache_value(build, "CMAKE_CXX_COMPILER") or "/nonexistent"


def link_inputs(build):
    """The files the provider's last link read, as normalised absolute paths."""
    path = os.path.join(build, INPUTS)
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        raise Fail(f"no {path}: link the provider again with this checkout's CMakeLists.txt "
                   f"(cmake --build {build} --target {NAME})")
    # A Makefile rule: "target: \" then one input per continued line; phony rules follow.
    rule = text.split("\n\n", 1)[0].replace("\\\n", " ")
    words = re.findall(r"(?:\\.|[^\s\\])+", rule)[1:]
    out = []
    for w in words:
        w = re.sub(r"\\(.)", r"\1", w)
        p = os.path.abspath(os.path.join(build, w))
        # Code only: the link also reads files that steer it (the symbol ordering file).
        if p not in out and is_code(p):
            out.append(p)
    if not out:
        raise Fail(f"{path} names no input")
    return out


def is_code(path):
    """An object, an archive, or a linker script standing for archives (glibc's libm.a)."""
    if path.endswith((".o", ".a", ".so")):
        return True
    with open(path, "rb") as f:
        head = f.read(8)
    return head == b"!<arch>\n" or head.startswith(b"\x7fELF")


def curl_prefix(path):
    """The build-curl.sh prefix that `path` is the libcurl.a of, else None."""
    prefix = os.path.dirname(os.path.dirname(path))
    if os.path.basename(path) == "libcurl.a" and os.path.isfile(os.path.join(prefix, "features.txt")):
        return prefix
    return None


def dpkg_owners(paths):
    """{path: binary package (with :arch when dpkg gives one)}, for the paths dpkg knows."""
    if not paths:
        return {}
    # dpkg records paths as the package shipped them; the link may name a symlink or a
    # /usr-merged twin of one.
    asked = {}
    for p in paths:
        for alt in (p, os.path.realpath(p)):
            asked.setdefault(alt, p)
            if alt.startswith("/usr/"):
                asked.setdefault(alt[4:], p)
    _, out, _ = run(["dpkg", "-S", *asked])
    owners = {}
    for line in out.splitlines():
        if line.startswith("diversion ") or ": " not in line:
            continue
        pkgs, file = line.split(": ", 1)
        original = asked.get(file)
        if original and original not in owners:
            owners[original] = pkgs.split(", ")[0]
    return owners


def package_facts(pkgs):
    """{binary package: (package:arch, version, source package, source version)}."""
    if not pkgs:
        return {}
    fmt = "${Package}:${Architecture}\t${Version}\t${source:Package}\t${source:Version}\n"
    facts = {}
    for pkg in sorted(set(pkgs)):
        code, out, err = run(["dpkg-query", "-W", "-f=" + fmt, pkg])
        lines = [l.split("\t") for l in out.splitlines() if l.count("\t") == 3]
        if code != 0 or len(lines) != 1:
            raise Fail(f"dpkg-query knows no single installed {pkg}: {err.strip()}")
        facts[pkg] = tuple(lines[0])
    return facts


class Component:
    def __init__(self, name, version, supplier):
        self.name, self.version, self.supplier = name, version, supplier
        self.binaries = set()  # "package:arch version"
        self.checked = set()  # (package, version linked): what apt must not offer newer
        self.files = []
        self.roles = set()  # "linked", "compiler"
        self.comment = ""


def components(build):
    """The build's components: ours (key None) and each source package linked or compiling."""
    inputs = link_inputs(build)
    build_real = os.path.realpath(build)
    ours, curl, system = [], {}, []
    for p in inputs:
        if os.path.realpath(p).startswith(build_real + os.sep):
            ours.append(p)
        elif curl_prefix(p):
            curl[p] = curl_prefix(p)
        else:
            system.append(p)
    compiler = os.path.realpath(compiler_of(build))
    owners = dpkg_owners(system + [compiler])
    unknown = [p for p in system if p not in owners]
    if unknown:
        raise Fail("dpkg knows no package of these linked files: " + " ".join(unknown))
    if compiler not in owners:
        raise Fail(f"dpkg knows no package of the compiler {compiler}")
    facts = package_facts(owners.values())

    comps = {}

    def component(src, srcver):
        return comps.setdefault((src, srcver), Component(src, srcver, "Organization: Debian"))

    for p in system:
        pkg, ver, src, srcver = facts[owners[p]]
        c = component(src, srcver)
        c.binaries.add(f"{pkg} {ver}")
        c.checked.add((pkg, ver))
        c.files.append(p)
        c.roles.add("linked")
    pkg, ver, src, srcver = facts[owners[compiler]]
    c = component(src, srcver)
    c.binaries.add(f"{pkg} {ver}")
    c.roles.add("compiler")
    c.comment = f"The compiler: {compiler}. " + c.comment
    for p, prefix in curl.items():
        m = re.match(r"^curl-(.+)-([a-z0-9]+)-r[0-9]+$", os.path.basename(prefix))
        if not m:
            raise Fail(f"{prefix} is not named as scripts/build-curl.sh names its builds")
        c = component("curl", m.group(1))
        c.files.append(p)
        c.roles.add("linked")
        # build-curl.sh takes the source of the installed libcurl4-openssl-dev's version.
        c.checked.add(("libcurl4-openssl-dev", m.group(1)))
        with open(os.path.join(prefix, "features.txt"), encoding="utf-8") as f:
            features = " ".join(l.strip() for l in f if l.strip())
        c.comment += ("libcurl built by scripts/build-curl.sh from Debian's source package, "
                      f"into {prefix}; its configuration: {features}")
    mine = Component(NAME, "", "Organization: Valtorra")
    mine.files = ours
    comps[None] = mine
    return comps


def spdx_id(*parts):
    return "SPDXRef-" + "-".join(re.sub(r"[^A-Za-z0-9.-]+", ".", p) for p in parts)


def file_checksums(path):
    sha1, sha256 = hashlib.sha1(), hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            sha1.update(chunk)
            sha256.update(chunk)
    return [{"algorithm": "SHA1", "checksumValue": sha1.hexdigest()},
            {"algorithm": "SHA256", "checksumValue": sha256.hexdigest()}]


def distro():
    ids = {}
    try:
        with open("/etc/os-release", encoding="utf-8") as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                ids[k] = v.strip('"')
    except OSError:
        pass
    return f"{ids.get('ID', 'debian')}-{ids.get('VERSION_ID', '')}".rstrip("-")


def write_spdx(args):
    comps = components(args.build)
    zip_sha256 = hashlib.sha256(open(args.zip, "rb").read()).hexdigest()
    doc_name = f"{NAME}_{args.version}_{args.platform}"
    created = datetime.datetime.fromtimestamp(int(args.created), datetime.timezone.utc)
    provider_id = spdx_id("Package", NAME)
    packages = [{
        "SPDXID": provider_id,
        "name": NAME,
        "versionInfo": args.version,
        "packageFileName": os.path.basename(args.zip),
        "supplier": "Organization: Valtorra",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": zip_sha256}],
        "primaryPackagePurpose": "APPLICATION",
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "MPL-2.0",
        "copyrightText": "NOASSERTION",
    }]
    files, relationships = [], [
        {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
         "relatedSpdxElement": provider_id}]

    def add_files(owner_id, paths):
        for p in paths:
            fid = spdx_id("File", os.path.basename(p), hashlib.sha256(p.encode()).hexdigest()[:12])
            # SPDX names files relative to a root: here the build machine's.
            files.append({"SPDXID": fid, "fileName": "." + p, "checksums": file_checksums(p),
                          "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"})
            # The binary is made from the file; Debian's files were built from their source
            # package. (CONTAINS would say the packages' files were analysed, and they are not.)
            relationships.append({"spdxElementId": provider_id, "relationshipType": "GENERATED_FROM",
                                  "relatedSpdxElement": fid})
            if owner_id != provider_id:
                relationships.append({"spdxElementId": owner_id, "relationshipType": "GENERATES",
                                      "relatedSpdxElement": fid})

    add_files(provider_id, comps[None].files)
    dist = distro()
    for key in sorted(k for k in comps if k is not None):
        c = comps[key]
        pid = spdx_id("Package", "deb", c.name, c.version)
        purl = (f"pkg:deb/debian/{c.name}@{urllib.parse.quote(c.version, safe='.-_~')}"
                f"?arch=source&distro={dist}")
        binaries = ", ".join(sorted(c.binaries)) or "nothing: built from its source here"
        packages.append({
            "SPDXID": pid,
            "name": c.name,
            "versionInfo": c.version,
            "supplier": c.supplier,
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "sourceInfo": f"Debian source package {c.name} {c.version}; installed as {binaries}",
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": "NOASSERTION",
            "copyrightText": "NOASSERTION",
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": purl}],
            **({"comment": c.comment.strip()} if c.comment else {}),
        })
        if "linked" in c.roles:
            relationships.append({"spdxElementId": provider_id, "relationshipType": "STATIC_LINK",
                                  "relatedSpdxElement": pid})
        if "compiler" in c.roles:
            relationships.append({"spdxElementId": pid, "relationshipType": "BUILD_TOOL_OF",
                                  "relatedSpdxElement": provider_id})
        add_files(pid, c.files)
    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": doc_name,
        # Unique to this zip, and the same for the same bytes.
        "documentNamespace": f"https://valtorra.com/spdx/{NAME}/{args.version}/{args.platform}/{zip_sha256}",
        "creationInfo": {
            "created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": ["Organization: Valtorra", "Tool: scripts/release.sh"],
        },
        "documentDescribes": [provider_id],
        "packages": packages,
        "files": files,
        "relationships": relationships,
    }
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2, sort_keys=False)
        f.write("\n")


def apt_policy(pkgs):
    """{package as asked: (Installed, Candidate)} from `apt-cache policy`."""
    apt_cache = shlex.split(os.environ.get("VALTORRA_APT_CACHE") or "apt-cache")
    native = run(["dpkg", "--print-architecture"])[1].strip()
    code, out, err = run([*apt_cache, "policy", *pkgs])
    if code != 0:
        raise Fail(f"apt-cache policy failed: {err.strip()}")
    # One stanza per package: "name:" (":arch:" for a foreign architecture), then its fields.
    policy, name = {}, None
    for line in out.splitlines():
        m = re.match(r"^(\S+):$", line)
        if m:
            name = m.group(1)
            if ":" not in name and native:
                name += ":" + native
            policy[name] = ["", ""]
            continue
        m = re.match(r"^\s+(Installed|Candidate): (\S+)", line)
        if m and name:
            policy[name][0 if m.group(1) == "Installed" else 1] = m.group(2)
    return policy, apt_cache


def check_updates(args):
    linked = {}  # binary package -> the version linked
    for build in args.builds:
        for c in components(build).values():
            if "linked" not in c.roles:
                continue
            for pkg, ver in c.checked:
                linked[pkg] = ver
    native = run(["dpkg", "--print-architecture"])[1].strip()
    asked = {}
    for pkg in linked:
        asked[pkg if ":" in pkg else f"{pkg}:{native}"] = pkg
    policy, apt_cache = apt_policy(sorted(asked))
    _, sources, _ = run([*apt_cache, "policy"])
    problems = []
    if "bookworm-security" not in sources:
        problems.append("apt has no bookworm-security source, so it offers no security fixes: "
                        "add Debian's security archive to its sources")
    outdated = []
    for name, pkg in sorted(asked.items()):
        # A package of architecture "all" is asked for as pkg:all and answered as pkg.
        installed, candidate = policy.get(name) or policy.get(name.rsplit(":", 1)[0] + ":" + native) \
            or ["", ""]
        have = linked[pkg]
        if not candidate or candidate == "(none)":
            outdated.append(f"{name}: linked {have}, and apt offers no version of it")
        elif candidate != have:
            outdated.append(f"{name}: linked {have}, apt offers {candidate}")
    if problems or outdated:
        for p in problems:
            print(p)
        for o in outdated:
            print("  " + o)
        return 1
    print(f"{len(asked)} linked packages are at the versions apt offers")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("spdx")
    s.add_argument("build")
    s.add_argument("out")
    s.add_argument("--version", required=True)
    s.add_argument("--platform", required=True)
    s.add_argument("--zip", required=True)
    s.add_argument("--created", default=os.environ.get("SOURCE_DATE_EPOCH", "0"))
    c = sub.add_parser("check-updates")
    c.add_argument("builds", nargs="+")
    args = ap.parse_args()
    try:
        if args.cmd == "spdx":
            write_spdx(args)
            return 0
        return check_updates(args)
    except Fail as e:
        print(f"sbom.py: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
