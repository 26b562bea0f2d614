<?php
$page = base64_decode('aGVsbG8=');
