# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""What the tests share: the tool's constants, the JSON schema reader, the table of architectures, the real-driver tables' runner."""
