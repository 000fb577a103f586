#!/usr/bin/env python3
# Checks the hand-declared WinRT interfaces of a header against the Windows SDK's ABI headers: each
# interface's id, and its methods in vtable order with their parameters (pointer depth, and the
# type where ours names one rather than standing in with IInspectable).
# Usage: check-winrt-abi.py OUR_HEADER SDK_WINRT_DIR [STAMP]; exit 1 with a line per mismatch.
import re
import sys

SDK_HEADERS = {
    'windows.ui.notifications.h': ['IToastNotificationManagerStatics', 'IToastNotifier',
                                   'IToastNotificationFactory', 'IToastNotification'],
    'windows.data.xml.dom.h': ['IXmlDocument', 'IXmlDocumentIO'],
}
STAND_INS = {'IInspectable', 'IUnknown'}
METHOD = re.compile(r'virtual\s+HRESULT\s+STDMETHODCALLTYPE\s+(\w+)\s*\((.*?)\)\s*=\s*0\s*;', re.S)


def parameter(text):
    words = re.findall(r'[A-Za-z_]\w*', text)
    if len(words) < 2:
        raise ValueError(f'unreadable parameter "{text.strip()}"')
    return words[-2], text.count('*')  # the type's last name (after any ABI::… qualifier), its stars


def methods(body):
    out = []
    for match in METHOD.finditer(body):
        params = [p for p in match.group(2).split(',') if p.strip()]
        out.append((match.group(1), [parameter(p) for p in params]))
    return out


def same_method(ours, sdk):
    (our_name, our_params), (sdk_name, sdk_params) = ours, sdk
    if our_name != sdk_name or len(our_params) != len(sdk_params):
        return False
    for (our_type, our_stars), (sdk_type, sdk_stars) in zip(our_params, sdk_params):
        if our_stars != sdk_stars or (our_type not in STAND_INS and our_type != sdk_type):
            return False
    return True


def our_id(text, name):
    match = re.search(r'__CRT_UUID_DECL\(\s*[\w:]*\b' + name + r'\s*,([^)]*)\)', text)
    if not match:
        return None
    p = [int(x, 16) for x in match.group(1).split(',')]
    return '%08x-%04x-%04x-%02x%02x-%s' % (p[0], p[1], p[2], p[3], p[4], ''.join('%02x' % b for b in p[5:]))


def main():
    ours = open(sys.argv[1], encoding='utf-8').read()
    faults = []
    for header, names in SDK_HEADERS.items():
        sdk = open(f'{sys.argv[2]}/{header}', encoding='latin-1').read()
        for name in names:
            theirs = re.search(r'MIDL_INTERFACE\("([0-9a-fA-F-]{36})"\)\s*' + name +
                               r'\s*:\s*public\s+IInspectable\s*\{(.*?)\n\s*\};', sdk, re.S)
            mine = re.search(r'struct\s+' + name + r'\s*:\s*IInspectable\s*\{(.*?)\n\};', ours, re.S)
            if not theirs or not mine:
                faults.append(f'{name}: not found in {header if not theirs else sys.argv[1]}')
                continue
            if our_id(ours, name) != theirs.group(1).lower():
                faults.append(f'{name}: id {our_id(ours, name)}, the SDK says {theirs.group(1).lower()}')
            our_methods, sdk_methods = methods(mine.group(1)), methods(theirs.group(2))
            if len(our_methods) != len(sdk_methods) or not all(map(same_method, our_methods, sdk_methods)):
                faults.append(f'{name}: methods {our_methods}, the SDK has {sdk_methods}')
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    if len(sys.argv) > 3:
        open(sys.argv[3], 'w').write('checked\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
