<?php
array_map('intval', $_POST);
