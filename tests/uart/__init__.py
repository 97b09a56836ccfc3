# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The tool and the check on the kernel's own serial drivers, in small virtual machines."""
