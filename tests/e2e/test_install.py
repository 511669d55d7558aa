# SPDX-License-Identifier: GPL-2.0-only
"""The installed development host: cmake --install under a prefix, then the installed pbxhost run
from there, without -C or -M where the installed tree is where the build put its paths.

    test_install.py SOURCE_DIR WORK_DIR arch=LIBRARY_ARCHITECTURE jobs=N [CMAKE_OPTION...]

WORK_DIR holds a build of its own (configured again for each prefix, so only pbxhost is compiled
again), and the installed trees; it builds with N jobs. CMAKE_OPTIONs (compilers, build type, sanitizer) make that build
like the one that runs the test. Hosts that load the trunk module run inside tools/sandbox.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = None
WORK_DIR = None
ARCH = None
JOBS = 1
CMAKE_OPTIONS = []
TARGETS = ["pbxcore", "pbxhost", "res_pjsip", "res_pjsip_outbound_registration",
           "res_pjsip_config_vantora"]
DEADLINE = 600


def run(args, env=None, cwd=None, check=True):
    done = subprocess.run(args, capture_output=True, text=True, env=env, cwd=cwd,
                          timeout=DEADLINE, check=False)
    if check and done.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s%s" % (" ".join(args), done.returncode,
                                                         done.stdout, done.stderr))
    return done


def install(prefix, destdir=None):
    """Configure the work build for PREFIX, build the host and its modules, install them."""
    build = os.path.join(WORK_DIR, "build")
    run(["cmake", "-S", SOURCE_DIR, "-B", build, "-DCMAKE_INSTALL_PREFIX=" + prefix,
         "-DBUILD_TESTING=OFF", *CMAKE_OPTIONS])
    run(["cmake", "--build", build, "-j", str(JOBS), "--target", *TARGETS])
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    run(["cmake", "--install", build], env=env)


def sandboxed(args, cwd):
    return run([os.path.join(SOURCE_DIR, "tools", "sandbox"), *args], cwd=cwd, check=False)


def reported_defaults(pbxhost):
    """The configuration, module and variable-data directories pbxhost -h names as its defaults."""
    usage = run([pbxhost, "-h"]).stdout
    found = re.findall(r"\(default: ([^)]*)\)", usage)
    if len(found) != 3:
        raise AssertionError("pbxhost -h names no three defaults:\n" + usage)
    return found[0], found[1], found[2]


def resolved_core(binary):
    """Where the dynamic loader finds libpbxcore for BINARY (ldd), or None."""
    for line in run(["ldd", binary]).stdout.splitlines():
        match = re.match(r"\s*libpbxcore\.so\.1 => (\S+)", line)
        if match:
            return os.path.realpath(match.group(1))
    return None


def soname(library):
    found = re.search(r"\(SONAME\)\s+Library soname: \[([^]]*)\]",
                      run(["readelf", "-d", library]).stdout)
    return found.group(1) if found else None


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="pbxhost-install-")
        self.addCleanup(shutil.rmtree, self.scratch)
        self.cwd = os.path.join(self.scratch, "cwd")  # no ./etc here
        os.mkdir(self.cwd)

    def assert_modules_loaded(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("could not be opened", result.stderr)
        self.assertRegex(result.stdout, r"(?m)^res_pjsip ")
        self.assertRegex(result.stdout, r"(?m)^res_pjsip_outbound_registration ")
        self.assertRegex(result.stdout, r"(?m)^res_pjsip_config_vantora ")
        self.assertIn("3 modules loaded", result.stdout)

    def test_installed_host_finds_its_modules_and_configuration_without_options(self):
        prefix = os.path.join(WORK_DIR, "prefix")
        shutil.rmtree(prefix, ignore_errors=True)
        install(prefix)
        pbxhost = os.path.join(prefix, "bin", "pbxhost")
        config_dir = os.path.join(prefix, "etc", "pbxhost")
        module_dir = os.path.join(prefix, "lib", "pbxhost", "modules")
        var_dir = os.path.join(prefix, "var", "lib", "pbxhost")
        self.assertEqual(reported_defaults(pbxhost), (config_dir, module_dir, var_dir))
        # As the README says: the sample becomes the administrator's vantora.conf.
        shutil.copy(os.path.join(config_dir, "vantora.conf.sample"),
                    os.path.join(config_dir, "vantora.conf"))
        result = sandboxed([pbxhost, "-x", "module show"], cwd=self.cwd)
        self.assert_modules_loaded(result)
        self.assertIn("Loaded module 'res_pjsip'", result.stderr)
        self.assertEqual(os.listdir(self.cwd), [])

    def test_layout_under_a_prefix_matches_the_paths_the_host_reports(self):
        libdir = "lib/" + ARCH if ARCH else "lib"
        cases = [
            # prefix, configuration directory, library directory, variable-data directory
            ("/opt/pbxtest", "/etc/opt/pbxtest/pbxhost", "/opt/pbxtest/lib",
             "/var/opt/pbxtest/lib/pbxhost"),
            ("/usr", "/etc/pbxhost", "/usr/" + libdir, "/var/lib/pbxhost"),
        ]
        for prefix, config_dir, lib_dir, var_dir in cases:
            with self.subTest(prefix=prefix):
                destdir = os.path.join(self.scratch, "destdir" + prefix.replace("/", "-"))
                install(prefix, destdir)

                def inside(path):
                    return destdir + path

                pbxhost = inside(prefix + "/bin/pbxhost")
                module_dir = lib_dir + "/pbxhost/modules"
                self.assertEqual(reported_defaults(pbxhost), (config_dir, module_dir, var_dir))
                self.assertEqual(run([pbxhost, "-V"]).stdout, run([pbxhost, "--version"]).stdout)

                self.assertEqual(sorted(os.listdir(inside(config_dir))),
                                 ["modules.conf", "vantora.conf.sample"])
                with open(inside(config_dir + "/modules.conf")) as conf:
                    loads = re.findall(r"(?m)^load\s*=\s*(\S+)", conf.read())
                self.assertEqual(loads, ["res_pjsip", "res_pjsip_outbound_registration",
                                         "res_pjsip_config_vantora"])
                self.assertFalse(os.path.exists(inside(prefix + "/etc")),
                                 "configuration under SYSCONFDIR, not the prefix")

                core = inside(lib_dir + "/libpbxcore.so.1.0.1")
                self.assertTrue(os.path.isfile(core) and not os.path.islink(core))
                self.assertEqual(soname(core), "libpbxcore.so.1")
                self.assertEqual(os.path.realpath(inside(lib_dir + "/libpbxcore.so.1")), core)
                modules = [inside(module_dir + "/" + name + ".so")
                           for name in ("res_pjsip", "res_pjsip_outbound_registration",
                                        "res_pjsip_config_vantora")]
                for binary in [pbxhost] + modules:
                    self.assertEqual(resolved_core(binary), core, binary)

                # The installed files work together: with a DESTDIR the paths compiled in point
                # outside it, so here alone the directories are named.
                shutil.copy(inside(config_dir + "/vantora.conf.sample"),
                            os.path.join(self.scratch, "vantora.conf"))
                shutil.copy(inside(config_dir + "/modules.conf"), self.scratch)
                result = sandboxed([pbxhost, "-C", self.scratch, "-M", inside(module_dir),
                                    "-D", os.path.join(self.scratch, "var"),
                                    "-x", "module show"], cwd=self.cwd)
                self.assert_modules_loaded(result)


if __name__ == "__main__":
    if (len(sys.argv) < 5 or not sys.argv[3].startswith("arch=")
            or not re.fullmatch(r"jobs=[1-9][0-9]*", sys.argv[4])):
        sys.exit("usage: test_install.py SOURCE_DIR WORK_DIR arch=LIBRARY_ARCHITECTURE jobs=N "
                 "[CMAKE_OPTION...]")
    SOURCE_DIR, WORK_DIR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    ARCH = sys.argv[3][len("arch="):]
    JOBS = int(sys.argv[4][len("jobs="):])
    CMAKE_OPTIONS = sys.argv[5:]
    os.makedirs(WORK_DIR, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
