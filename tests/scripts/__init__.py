# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The shipped scripts with stand-ins for what they call, in namespaces of their own."""
