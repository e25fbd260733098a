#!/usr/bin/env python3
"""Checks the built KTUpdate.exe from the outside: its manifest (the only one), version record and
icon, the DLLs it imports, its subsystem and the hardening its toolchain can give it; and that the
committed icon is what tools/make-icon.py draws.

    check_resources.py KTUpdate.exe resources/KTUpdate.ico tools/make-icon.py [--toolchain=msvc]

The toolchain is gnu (MinGW-w64, the default) or msvc, which has more hardening to give.

Prints every mismatch found and exits with 1 if there was any. Runs natively, not under Wine.
"""

import pathlib
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

try:
    import pefile
except ImportError:
    sys.exit("check_resources.py needs Python's pefile module (Debian: python3-pefile)")

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
LANGUAGE_NEUTRAL, CHINESE_SIMPLIFIED = 0x0000, 0x0804
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2

MANIFEST_DECLARATION = b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
ASM_V1, ASM_V3 = "{urn:schemas-microsoft-com:asm.v1}", "{urn:schemas-microsoft-com:asm.v3}"
# The whole manifest: each element as (tag, attributes, children); nothing else may be there.
MANIFEST = (ASM_V1 + "assembly", {"manifestVersion": "1.0"}, [
    (ASM_V1 + "assemblyIdentity", {"version": "1.0.0.0", "processorArchitecture": "*",
                                   "name": "UACAwareApplication", "type": "win32"}, []),
    (ASM_V3 + "trustInfo", {}, [
        (ASM_V3 + "security", {}, [
            (ASM_V3 + "requestedPrivileges", {}, [
                (ASM_V3 + "requestedExecutionLevel", {"level": "requireAdministrator"}, []),
            ]),
        ]),
    ]),
])

# VS_FIXEDFILEINFO, in the order of its fields.
FIXED_FILE_INFO = [
    ("Signature", 0xFEEF04BD), ("StrucVersion", 0x00010000),
    ("FileVersionMS", 0x00050003), ("FileVersionLS", 0x00000000),        # 5.3.0.0
    ("ProductVersionMS", 0x00050003), ("ProductVersionLS", 0x00000000),  # 5.3.0.0
    ("FileFlagsMask", 0x3F), ("FileFlags", 0), ("FileOS", 0x4),          # VOS__WINDOWS32
    ("FileType", 0x1), ("FileSubtype", 0),                               # VFT_APP
    ("FileDateMS", 0), ("FileDateLS", 0),
]
STRING_TABLE = "080403A8"  # Simplified Chinese, code page 936
VERSION_STRINGS = [
    ("CompanyName", "KTUpdate Project"),
    ("FileDescription", "\u5347\u7ea7\u7a0b\u5e8f"),
    ("FileVersion", "5.3.0.0"),
    ("InternalName", ""),
    ("LegalCopyright", "https://ktupdate.example.org"),
    ("LegalTrademarks", ""),
    ("OriginalFilename", ""),
    ("ProductName", ""),
    ("ProductVersion", "1.0.0.0"),
    ("Comments", ""),
]
TRANSLATION = (CHINESE_SIMPLIFIED, 936)

ICON_SIZE, ICON_BITS = 32, 32
# BITMAPINFOHEADER, BGRA pixels, then the AND mask of 1 bit a pixel in rows padded to 32 bits.
ICON_IMAGE_BYTES = 40 + ICON_SIZE * ICON_SIZE * 4 + ICON_SIZE * ((ICON_SIZE + 31) // 32 * 4)

# The program stands alone: it may import Windows' own DLLs, never a compiler runtime DLL.
# ntdll.dll: the opens and renames relative to the held folder.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll",
               "comctl32.dll", "msvcrt.dll", "ntdll.dll"}
SYSTEM_DLL_PREFIXES = ("api-ms-win-",)

# IMAGE_OPTIONAL_HEADER.DllCharacteristics
HIGH_ENTROPY_VA, DYNAMIC_BASE, NX_COMPAT, GUARD_CF = 0x0020, 0x0040, 0x0100, 0x4000
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_DIRECTORY_ENTRY_BASERELOC = 5
IMAGE_GUARD_CF_INSTRUMENTED = 0x100
IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS, IMAGE_DLLCHARACTERISTICS_EX_CET_COMPAT = 20, 0x01
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800

failures = []


def fail(message):
    failures.append(message)


def expect(what, found, expected):
    if found != expected:
        fail(f"{what}: expected {expected!r}, found {found!r}")
    return found == expected


def resources(pe, resource_type):
    """The resources of one type as (name, language, data); a name is an int id or a string."""
    found = []
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if type_entry.name is not None or type_entry.id != resource_type:
            continue
        for name_entry in type_entry.directory.entries:
            name = name_entry.id if name_entry.name is None else str(name_entry.name)
            for language_entry in name_entry.directory.entries:
                data = language_entry.data.struct
                found.append((name, language_entry.id, pe.get_data(data.OffsetToData, data.Size)))
    return found


def only_resource(pe, resource_type, what, name, language):
    """The data of the one resource of this type, after checking its name and language."""
    found = resources(pe, resource_type)
    if expect(f"{what} resources (name, language)", [(n, hex(l)) for n, l, _ in found],
              [(name, hex(language))]):
        return found[0][2]
    return None


def check_manifest(pe):
    # A linker that adds a manifest of its own (MSVC's asInvoker one) makes a second resource, and
    # Windows may then start the updater without asking for administrator rights.
    expect("number of manifest resources", len(resources(pe, RT_MANIFEST)), 1)
    data = only_resource(pe, RT_MANIFEST, "manifest", 1, LANGUAGE_NEUTRAL)
    if data is None:
        return
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as error:
        fail(f"manifest is not UTF-8: {error}")
    if not data.startswith(MANIFEST_DECLARATION):
        fail(f"manifest does not start with {MANIFEST_DECLARATION.decode()}: {data[:80]!r}")
    parser = ET.XMLPullParser(events=("comment", "pi"))
    try:
        parser.feed(data)
        parser.close()
    except ET.ParseError as error:
        fail(f"manifest is not well-formed XML: {error}")
        return
    for event, item in parser.read_events():
        fail(f"manifest holds a {event} ({item.text!r}) besides its elements")
    root = ET.fromstring(data)
    for element in root.iter():
        for text in (element.text, element.tail):
            if text and text.strip():
                fail(f"manifest <{short_tag(element.tag)}> holds text {text.strip()!r}")
    compare_element("", MANIFEST, as_tuples(root))


def as_tuples(element):
    return (element.tag, dict(element.attrib), [as_tuples(child) for child in element])


def short_tag(tag):
    return tag.replace(ASM_V1, "asm.v1:").replace(ASM_V3, "asm.v3:")


def compare_element(path, expected, found):
    if not expect(f"manifest {path}: element", short_tag(found[0]), short_tag(expected[0])):
        return
    here = f"{path}/{short_tag(expected[0])}"
    expect(f"manifest {here}: attributes", found[1], expected[1])
    expect(f"manifest {here}: child elements", [short_tag(child[0]) for child in found[2]],
           [short_tag(child[0]) for child in expected[2]])
    for expected_child, found_child in zip(expected[2], found[2]):
        compare_element(here, expected_child, found_child)


def version_nodes(data, offset, end):
    """Reads the VS_VERSIONINFO tree: every node as (key, is_text, value, children). A node is
    wLength, wValueLength (characters for text, bytes otherwise), wType, the key in UTF-16 with its
    terminator, then the value and the children, each starting on a 32-bit boundary."""
    def aligned(position):
        return (position + 3) & ~3

    nodes = []
    while offset + 6 <= end:
        length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
        if length < 6:
            fail(f"version record: node at offset {offset} has length {length}")
            break
        node_end = min(offset + length, end)
        key_end = offset + 6
        while key_end + 2 <= node_end and data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[offset + 6:key_end].decode("utf-16-le", "replace")
        value_start = aligned(key_end + 2)
        value_end = value_start + (value_length * 2 if value_type == 1 else value_length)
        value = data[value_start:value_end]
        if value_type == 1:
            value = value.decode("utf-16-le", "replace").removesuffix("\0")
        nodes.append((key, value_type == 1, value, version_nodes(data, aligned(value_end), node_end)))
        offset = aligned(node_end)
    return nodes


def check_version(pe):
    data = only_resource(pe, RT_VERSION, "version", 1, CHINESE_SIMPLIFIED)
    if data is None:
        return
    root = version_nodes(data, 0, len(data))
    if not expect("version record root", [node[0] for node in root], ["VS_VERSION_INFO"]):
        return
    _, _, fixed, blocks = root[0]
    if expect("VS_FIXEDFILEINFO size", len(fixed), 4 * len(FIXED_FILE_INFO)):
        for (field, expected), found in zip(FIXED_FILE_INFO, struct.unpack("<13I", fixed)):
            expect(f"VS_FIXEDFILEINFO {field}", hex(found), hex(expected))
    if not expect("version record blocks", [block[0] for block in blocks],
                  ["StringFileInfo", "VarFileInfo"]):
        return
    tables = blocks[0][3]
    if expect("StringFileInfo tables", [table[0] for table in tables], [STRING_TABLE]):
        strings = tables[0][3]
        found = [(name, value) for name, _, value, _ in strings]
        expect("version string names in order", [name for name, _ in found],
               [name for name, _ in VERSION_STRINGS])
        for (name, value), (expected_name, expected_value) in zip(found, VERSION_STRINGS):
            if name == expected_name:
                expect(f"version string {name}", value, expected_value)
        for name, is_text, _, _ in strings:
            expect(f"version string {name} stored as text", is_text, True)
    variables = blocks[1][3]
    if expect("VarFileInfo values", [variable[0] for variable in variables], ["Translation"]):
        value = variables[0][2]
        found = struct.unpack("<HH", value) if len(value) == 4 else value
        expect("VarFileInfo Translation", found, TRANSLATION)


def check_icon(pe, committed_ico, generator):
    group = only_resource(pe, RT_GROUP_ICON, "group icon", "MAINICON", CHINESE_SIMPLIFIED)
    if group is not None and expect("group icon header (reserved, type, count)",
                                    struct.unpack_from("<HHH", group), (0, 1, 1)):
        width, height, _, _, planes, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6)
        expect("group icon entry (width, height, planes, bits)", (width, height, planes, bits),
               (ICON_SIZE, ICON_SIZE, 1, ICON_BITS))
        image = only_resource(pe, RT_ICON, "icon image", icon_id, CHINESE_SIMPLIFIED)
        if image is not None:
            expect("icon image size", (len(image), size), (ICON_IMAGE_BYTES, ICON_IMAGE_BYTES))
            expect("icon BITMAPINFOHEADER (size, width, height with mask, planes, bits, BI_RGB)",
                   struct.unpack_from("<IiiHHI", image), (40, ICON_SIZE, 2 * ICON_SIZE, 1, ICON_BITS, 0))
            ico = committed_ico.read_bytes()
            count = struct.unpack_from("<H", ico, 4)[0]
            size_in_file, offset_in_file = struct.unpack_from("<II", ico, 6 + 8)
            if count != 1 or image != ico[offset_in_file:offset_in_file + size_in_file]:
                fail(f"the icon in the program is not the one image of {committed_ico}")

    with tempfile.TemporaryDirectory() as folder:
        fresh = pathlib.Path(folder) / "KTUpdate.ico"
        run = subprocess.run([sys.executable, str(generator), str(fresh)],
                             capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            fail(f"{generator} failed ({run.returncode}): {run.stderr.strip()}")
        elif fresh.read_bytes() != committed_ico.read_bytes():
            fail(f"{committed_ico} is not what {generator} draws: run the generator and commit its output")


def check_image(pe):
    expect("subsystem", pe.OPTIONAL_HEADER.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI)
    imported = [entry.dll.decode() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    imported += [entry.dll.decode() for entry in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])]
    for dll in imported:
        if dll.lower() not in SYSTEM_DLLS and not dll.lower().startswith(SYSTEM_DLL_PREFIXES):
            fail(f"imports {dll}, which is not a system DLL: the runtimes must be linked in")


def check_hardening(pe, toolchain):
    characteristics = pe.OPTIONAL_HEADER.DllCharacteristics
    for flag, name in ((DYNAMIC_BASE, "DYNAMIC_BASE (ASLR)"),
                       (HIGH_ENTROPY_VA, "HIGH_ENTROPY_VA (64-bit ASLR)"),
                       (NX_COMPAT, "NX_COMPAT (no execution from data)")):
        if not characteristics & flag:
            fail(f"DllCharacteristics {characteristics:#06x} lacks {name}")
    # ASLR moves the image only if it keeps the relocations to do it with.
    relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[IMAGE_DIRECTORY_ENTRY_BASERELOC]
    if pe.FILE_HEADER.Characteristics & IMAGE_FILE_RELOCS_STRIPPED or relocations.Size == 0:
        fail("the base relocations are stripped: ASLR cannot move the image")
    if toolchain != "msvc":
        return
    if not characteristics & GUARD_CF:
        fail(f"DllCharacteristics {characteristics:#06x} lacks GUARD_CF (control-flow guard)")
    config = getattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
    if config is None:
        fail("no load configuration: no control-flow guard table nor dependent load flags")
    else:
        guard_flags = getattr(config.struct, "GuardFlags", 0)
        if not guard_flags & IMAGE_GUARD_CF_INSTRUMENTED:
            fail(f"load configuration GuardFlags {guard_flags:#x} lacks CF_INSTRUMENTED")
        # pefile's name for the field that follows CSDVersion varies with its version.
        dependent = getattr(config.struct, "DependentLoadFlags",
                            getattr(config.struct, "Reserved1", None))
        expect("load configuration DependentLoadFlags", dependent, LOAD_LIBRARY_SEARCH_SYSTEM32)
    extended = 0
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        if entry.struct.Type == IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS:
            offset, size = entry.struct.PointerToRawData, entry.struct.SizeOfData
            extended = int.from_bytes(pe.__data__[offset:offset + min(size, 4)], "little")
    if not extended & IMAGE_DLLCHARACTERISTICS_EX_CET_COMPAT:
        fail("no CET_COMPAT in the extended DLL characteristics (shadow-stack compatibility)")


def main(argv):
    toolchain = "gnu"
    if len(argv) == 5 and argv[4].startswith("--toolchain="):
        toolchain = argv.pop().split("=", 1)[1]
    if len(argv) != 4 or toolchain not in ("gnu", "msvc"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    executable, committed_ico, generator = (pathlib.Path(arg) for arg in argv[1:])
    pe = pefile.PE(str(executable))
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        fail(f"{executable} has no resources")
    else:
        check_manifest(pe)
        check_version(pe)
        check_icon(pe, committed_ico, generator)
    check_image(pe)
    check_hardening(pe, toolchain)
    for message in failures:
        print(f"FAIL: {message}")
    if failures:
        return 1
    print(f"{executable.name}: manifest, version record, icon, imports, subsystem and {toolchain} "
          "hardening as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
